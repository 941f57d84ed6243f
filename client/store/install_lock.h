// One watched update per install directory. Its watcher holds the install
// lock for its whole life, so that any call can ask whether a watched
// update runs now, and a second watched hand-over is refused while one
// does.
//
// The lock is a named event, named after the install directory's identity
// (its volume and file index: every spelling of the directory, links and
// short names included, has the one lock), held by whoever has a handle to
// it and gone with the last handle, so that a watcher that is killed
// leaves none behind. It is no file: nothing that another process opens in
// the kit's folder, with any access and share mode, holds an update off or
// makes one seem to run. It lies in the session's own namespace, which
// other users' sessions cannot reach: no other user can take its name
// first, and an update runs in the session of the user who started it.
#pragma once

#include "client/store/kit_folder.h"
#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// Makes the kit's folder when missing, takes the lock and holds it until
// the handle is closed (the handle, made inheritable by a duplicate, hands
// it to a watcher). ERROR_BUSY when another holds it (also one that this
// process may not open, an elevated watcher's); the codes of the
// folder's check (ERROR_REPARSE_POINT_ENCOUNTERED ...), of looking at the
// install directory's identity or of CreateEventW otherwise.
Result<UniqueHandle> take_install_lock(const KitPaths& kit);

// Whether `handle` holds the install directory's lock: for a watcher that
// was handed the lock by the hand-over (an inherited handle, so that the
// lock is never free between the hand-over's check and the watcher's
// start) to make sure of what it holds.
bool holds_install_lock(const KitPaths& kit, win::HANDLE handle);

// Whether a watched update runs now: some process of the session holds
// the lock (one that this process may not open, an elevated watcher's,
// counts). False when its name cannot be made.
bool watched_update_runs(const KitPaths& kit);

// ERROR_BUSY while a watched update runs, else 0: every call that changes
// what is staged, checks it or hands over is refused then, and changes
// nothing (the watched update is one thing from its hand-over to its end).
win::DWORD busy_while_watched(const KitPaths& kit);

// The same in two steps, for a caller that asks more than once (a stage,
// at its begin and its commit): the lock's name, made from the install
// directory's identity once (the error of looking at it), then whether
// the lock of that name is held.
Result<Path> install_lock_name(const KitPaths& kit);
win::DWORD busy_while_held(const Path& lock_name);

// The lock's name through a handle of the install directory that the
// caller opened already (no access asked, links followed, as the name's
// own look opens it), `platform_dir` its path in platform form.
Result<Path> install_lock_name(const Path& platform_dir, win::HANDLE directory);

// The lock's names are made once per install directory in a process, for
// as long as the directory there keeps its file index. This forgets them:
// for a test's fresh world, where another directory may have that path and
// index; while no other thread calls the kit.
void forget_install_lock_names();

// Whether an updater runs from the install directory now: its update.exe
// is in use (a running program's file cannot be opened for writing). A
// watcher that was killed may leave its updater running; nothing may touch
// the install directory until it has ended.
bool updater_runs(const Path& install_dir);
