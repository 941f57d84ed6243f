// The kit's folder in the install directory: where a watched update keeps
// the old version, its journal and its outcome, and where the records of
// new and dropped files wait for the hand-over. (The install lock is no
// file: store/install_lock.h.)
//
//   {install dir}\_update_kit (a folder):
//     journal            the update in progress (only while one is unfinished)
//     journal.tmp        the journal being written
//     outcome            how the last watched update ended
//     outcome.tmp        the outcome being written
//     outcome.taken      the outcome once the application has taken it
//     window             the watcher's window, while it shows one
//     window.tmp         that record being written
//     journal.reserve    the journal's rewrite when it completes, made ahead (store/reserve.h)
//     outcome.reserve    room for the outcome: zeros, the outcome written in it
//     window.reserve     room for the window's record: the same
//     kept\{n}           the old file of journal entry n (a hard link or a copy)
//     pending\{id}.add   the record of a new file: its target
//     pending\{id}.file  the new file's content
//     pending\{id}.remove the record of a file that the new version drops
//
// The updater enters every directory below the install directory and
// installs every staged ("_new_") name it meets: the folder's name and
// every name in it hold no staged name, so the updater's walk (and the
// check's) passes through it and finds nothing.
#pragma once

#include <string_view>

#include "core/hand_over_names.h"
#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// The paths of the folder's files, in platform form, made once for a call
// of the kit (or a watcher's run) and passed down; and the install
// directory that they lie in, as it was given.
struct KitPaths {
  Path install_dir;
  Path folder;
  Path journal;
  Path journal_temporary;
  Path outcome;
  Path outcome_temporary;
  Path outcome_taken;  // the outcome once the application has taken it
  Path window;
  Path window_temporary;
  // Room taken ahead for the writes above (store/reserve.h).
  Path journal_reserve;
  Path outcome_reserve;
  Path window_reserve;
  Path kept;     // the folder of the kept files
  Path pending;  // the folder of the records
};
Result<KitPaths> kit_paths(const Path& install_dir);

// The name under the install directory of a kept file: "_update_kit\kept\{n}".
Path kept_name(std::size_t entry);

// Makes sure that `path` (platform form) is a plain directory: creates it
// when missing. ERROR_REPARSE_POINT_ENCOUNTERED when it is a link or
// junction (the kit never writes outside the install directory),
// ERROR_DIRECTORY when it is a file.
Status ensure_plain_directory(const Path& path);

// Deletes every file in a folder of the kit (platform form); a missing
// folder has none. What cannot be deleted stays: it is garbage that the
// next clearing tries again.
void delete_files_in(const Path& folder);

// A path below the install directory from its name relative to it (as the
// journal holds it), and back. `relative_name` expects a path that the
// updater's walk formed from the install directory.
Path below(const Path& install_dir, std::u16string_view relative);
Path relative_name(const Path& install_dir, const Path& path);
