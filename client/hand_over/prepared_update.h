// A watched update prepared while the application still runs
// (update_prepare_watched): the check, the watcher, the old version kept
// and the updater started, suspended, so that the watched hand-over that
// follows only lets it go. Until then the updater runs no instruction,
// whatever the application's files do (an application that crashes
// releases them early); the install lock is held, so that every other call
// sees one watched update; and the watcher undoes it, with nothing changed,
// at update_cancel_prepared or when the process that prepared it ends
// without handing over.
#pragma once

#include <optional>

#include "client/hand_over/watched_hand_over.h"
#include "client/store/kit_folder.h"
#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

namespace kit {

// update_prepare_watched, for the update followed by `preparer` (a handle
// that can wait for that process: its end without a hand-over undoes the
// update).
win::DWORD prepare_watched(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path,
                           const WatchOptions* options, win::HANDLE preparer);
// update_prepare_watched as the C interface gives it: followed by the
// calling process.
win::DWORD prepare_watched(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path,
                           const WatchOptions* options);
win::DWORD cancel_prepared(const char16_t* install_dir);

}  // namespace kit

// The process that started this one, able only to wait for it (for the
// command, whose preparer is its caller): the codes of
// NtQueryInformationProcess and OpenProcess (ERROR_INVALID_PARAMETER when it
// has ended).
Result<UniqueHandle> open_parent_process();

// The watched hand-over's first step: with a prepared update waiting, it
// is let go (0, or the code of SetEvent); nothing when none waits.
std::optional<win::DWORD> let_prepared_go(const KitPaths& kit);
