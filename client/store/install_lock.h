// One watched update per install directory. Its watcher holds the kit
// folder's lock file open without sharing for its whole life, so that any
// process can ask whether a watched update runs now, and a second watched
// hand-over is refused while one does.
#pragma once

#include "client/store/kit_folder.h"

#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// Takes the lock: creates the kit folder and its lock file when missing
// and holds the file open without sharing until the handle is closed.
// ERROR_BUSY when another process holds it; the codes of the folder's
// check (ERROR_REPARSE_POINT_ENCOUNTERED ...) or of CreateFileW otherwise.
Result<UniqueFile> take_install_lock(const KitPaths& kit);

// Whether `handle` is open on the install directory's lock file: for a
// watcher that was handed the lock by the hand-over (an inherited handle,
// so that the lock is never free between the hand-over's check and the
// watcher's start) to make sure of what it holds.
bool holds_install_lock(const KitPaths& kit, win::HANDLE handle);

// Whether a watched update runs now: some process holds the lock. False
// when no lock file exists or it can be opened.
bool watched_update_runs(const KitPaths& kit);

// Whether an updater runs from the install directory now: its update.exe
// is in use (a running program's file cannot be opened for writing). A
// watcher that was killed may leave its updater running; nothing may touch
// the install directory until it has ended.
bool updater_runs(const Path& install_dir);
