// The watcher's window, recorded in the kit's folder while it shows, so
// that the application, started again by its user in the middle of the
// update, brings that window to the front instead of showing a second
// instance.
#pragma once

#include "client/store/kit_folder.h"

#include <cstddef>

#include "client/platform/platform.h"
#include "core/vocabulary.h"

// The message a watcher's window takes as "come to the front" (from the
// process that the user started last, which may give it the foreground).
inline constexpr win::UINT kRaiseWindowMessage = win::WM_APP + 0x55;

// The size of the record (a frame of a 12-byte body), for the room an
// update takes for it ahead.
inline constexpr std::size_t kWatchWindowRecordSize = 28;

// Records the window of the running watcher (process `process_id`) in
// install_dir\_update_kit\window; the error of writing it.
Status record_watch_window(const KitPaths& kit, win::DWORD process_id, win::HWND window);

// Deletes the record (the window is gone).
void forget_watch_window(const KitPaths& kit);

// Brings the recorded window to the front when it is still the recorded
// process's: lets that process take the foreground and asks its window to
// come up (restored if it was minimized), and sets it as the foreground
// window itself (which the system allows the process the user started
// last). False when there is no such window; nothing else is changed.
bool raise_watch_window(const KitPaths& kit);
