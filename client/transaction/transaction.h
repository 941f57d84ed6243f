// A watched update is all or nothing: the install directory ends holding
// either the whole new version, or exactly what it held before the
// hand-over (the old version, with the new one still staged), whatever
// fails and wherever a process is stopped or the machine switched off.
// update.exe stays as it is; this is the kit's part around it.
//
// The watcher, holding the install lock (client/store/install_lock.h):
//   1. recover()            when a journal is left from an update that was
//                           stopped: it finishes that one first;
//   2. keep_old_version()   before it starts the updater: every target
//                           kept, the journal durable;
//   3. the updater runs; note_updater_line() for each of its lines;
//   4. settle()             once it has ended: judge by the disk, then go
//                           forward to the new version or roll back, the
//                           outcome file, the journal removed last.
//
// Every step that the outcome depends on is durable before the next one:
// the kept files and the journal before the updater starts (the journal's
// write-through rename makes the links before it durable too), every
// rename of a rollback or a completion written through, the journal
// removed last. The updater's own renames are not written through; a stop
// may undo some last ones of them, which the judge sees.
#pragma once

#include <optional>
#include <vector>

#include "client/store/journal.h"
#include "client/store/outcome.h"
#include "core/updater_lines.h"
#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// ---------------------------------------------------------------------------
// Before the updater.

// For each staged file that the updater's walk meets, keeps the current
// target in the kit folder (client/store/kit_folder.h) as a hard link, or as a
// flushed copy where the volume has none (CreateHardLinkW fails with
// ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED); takes in the records of
// new and dropped files (a dropped one is kept as well); deletes the last
// outcome; and writes the journal durably. Touches nothing else: on
// failure whatever it made is removed and the install directory is as it
// was.
//   ERROR_BUSY             a journal exists: an earlier update must be
//                          recovered first
//   ERROR_FILE_NOT_FOUND   a staged file without a target, or a new file's
//                          content missing
//   ERROR_FILE_EXISTS      a new file whose target exists
//   ERROR_INVALID_DATA     a record that is torn or not the kit's
//   ERROR_ACCESS_DENIED    a staged file, or a record's target, in the kit's
//                          folder
//   the code of the updater's walk (a directory that cannot be listed), of
//   the kit folder's check, of a target's check (client/stage/target.h), of
//   linking, copying or writing
Result<Journal> keep_old_version(const KitPaths& kit);

// ---------------------------------------------------------------------------
// After the updater: the judge and the decision.

enum class FileState {
  old,          // replace: the target is the old file, the staged file waits
  replaced,     // replace: the target is the staged file
  changed,      // replace: the staged file is gone and the target is neither
                //   (installed, then changed by someone: the new version
                //   rewriting its own file); counts as new, never rolled back
  half_back,    // replace: the target is missing, the staged file and the
                //   kept one are there (a rollback stopped between its renames)
  staged_lost,  // replace: the target is old but the staged file is gone
  waiting,      // add: the content waits in the kit folder; drop: the target is there
  placed,       // add: the new file is at its target; drop: the target is gone
  foreign,      // a state no stop leaves: left alone and reported
  unknown,      // a file could not be looked at: nothing is decided on it
};

struct Verdict {
  std::vector<FileState> states;  // one per journal entry
  // Every replace entry is replaced (or changed): the updater installed all.
  bool all_new = false;
};

// Looks at every file of every entry (no access asked, so no holder is in
// the way) and says what it is.
Verdict judge(const Path& install_dir, const Journal& journal);

// Whether the updater is past its last rename, for a caller that only
// waits on the answer (the new version's update_recover, while the
// watcher settles): the journal is completing (its watcher has judged the
// update new), or the last staged file in the updater's order (the
// journal's) has left its name; the updater renames in that order and
// stops at the first file it cannot. Judges nothing else: the watcher
// does. True without a staged file.
bool updater_went_through(const Path& install_dir, const Journal& journal);

enum class Decision { complete, roll_back };

// Forward when the journal says so (completing), or when every staged file
// is installed and the updater's status is 0 or unknown (a recovery); back
// for anything else: a status other than 0, or a 0 from a run that did not
// finish (a killed process may report 0 under Wine).
Decision decide(const Journal& journal, const Verdict& verdict, std::optional<win::DWORD> status);

// ---------------------------------------------------------------------------
// Finishing.

// The watcher's step between placing the new files and removing the kept
// ones: it installs update.exe.next. Null: none.
using NextUpdaterStep = void (*)(const Path& install_dir, win::HANDLE log);

// Forward to the whole new version: the journal marked completing
// (durably: from here on nothing goes back), the new files placed, the
// dropped ones deleted, `next`, the kept files and the consumed records
// deleted. The outcome is done, or incomplete with the first failure (the
// journal must then stay: a later recovery goes on from there).
Outcome complete(const KitPaths& kit, Journal& journal, const Verdict& verdict, win::HANDLE log, NextUpdaterStep next);

// Back to the old version: the new files taken back to the kit folder, the
// dropped and the replaced old files put back (each replaced target renamed
// back to its staged name, then its kept file over the target), all with
// write-through and waiting while something holds a file; then the kept
// files deleted. Records stay, so that handing over again is a retry. The
// outcome is rolled back (with the files put back), or incomplete.
Outcome roll_back(const KitPaths& kit, const Journal& journal, const Verdict& verdict, win::HANDLE log);

// After the updater has ended with `status`: judge, decide, complete or
// roll back, write the outcome (with what the updater's lines named when
// it failed) and the log's outcome line, and remove the journal unless
// the outcome is incomplete.
// A recovery (no `status`) keeps the status and what the updater's lines
// named from `first`, the outcome that the update's watcher left, when it
// has them.
Outcome settle(const KitPaths& kit, Journal& journal, std::optional<win::DWORD> status, const UpdaterReport& report,
               win::HANDLE log, NextUpdaterStep next, const Outcome* first = nullptr);

// The recovery, by a caller that holds the install lock: with a journal
// and no updater running, finishes the update as settle() does without a
// status (recovered), keeping the updater's status and what its lines
// named from the outcome that a watcher left (the first cause). Without a journal it clears what a stopped keep step
// left (kept files, a temporary journal) and gives nullopt.
//   ERROR_BUSY   an updater still runs from the install directory
//   the codes of reading the journal (ERROR_INVALID_DATA for one that is
//   not whole or not of the kit's shape: nothing is touched then, and the
//   log says why)
Result<std::optional<Outcome>> recover(const KitPaths& kit, win::HANDLE log, NextUpdaterStep next);

// Undoes a keep step whose updater never ran (a prepared update cancelled
// or left by the process that prepared it): the kept files deleted, the
// records left for a later hand-over, the journal removed. The outcome is
// not started (written when `leave_outcome`, with the log's line
// "update not started: nothing changed"), or incomplete as a rollback's
// when a file is not as the keep left it.
Outcome undo_keep(const KitPaths& kit, const Journal& journal, win::HANDLE log, bool leave_outcome);

// The log's line for a journal that is not of the kit's shape
// (journal_defect): it is refused whole, and nothing is renamed or deleted.
void log_refused_journal(const KitPaths& kit, const char* defect, win::HANDLE log);

// For the application's recovery without a journal: what a watcher stopped
// in its keep step left (kept files, a temporary journal) is cleared, under
// the install lock, while no watched update runs and no updater does. An
// install directory without the kit's folder is not touched; nothing is
// reported (what stays is cleared by the next keep step).
void clear_stopped_keep(const KitPaths& kit);
