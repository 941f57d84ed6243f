// The window of a watcher started with --window TITLE: while an update
// takes longer than a moment, it tells the user what happens, what the
// updater waits for and who holds that file, and lets them cancel.
//
// It lives in update-stage.exe only (client/window/progress_window_win32.cpp; the
// in-memory Windows of tests/host has its own): the kit's library, which
// runs in other people's programs, never makes a window.
#pragma once

#include <memory>
#include <string_view>

#include "client/store/kit_folder.h"
#include "client/watch/watch_view.h"
#include "core/vocabulary.h"

// A view that shows "Updating {title}" once the updater has worked on its
// files without ending for the window-after-first-file period (or the
// watcher has taken the window-after-start period without the updater
// reaching its first file; base/periods.h), on a thread of its own:
// progress, waiting-for and holders as the watcher reports them; Cancel
// (also Esc and closing the window; after the first file has been
// replaced, once confirmed) makes cancel_requested() true. It goes away
// once the update is done, or the window-outcome period after showing how
// a failed one ended; while it shows, it is recorded in the kit's folder
// (store/window_record.h). The destructor waits for it to go.
std::unique_ptr<WatchView> open_progress_window(const KitPaths& kit, std::u16string_view title);
