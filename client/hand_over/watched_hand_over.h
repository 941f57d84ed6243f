// The side that starts a watcher (watch/watch.h): the watched hand-over
// (its options, the check, the updater started held at its first target)
// and the recovery of a stopped one, each through the watcher's copy of
// the kit's command in the install directory, started with the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/hand_over/watcher_command.h"
#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

namespace kit {

// struct update_watch_options with the platform layer's types, laid out
// alike (api/api.cpp checks it). A caller's structure is as long as `size`
// says: the first version had no window_title.
struct WatchOptions {
  std::uint32_t size = sizeof(WatchOptions);
  std::uint32_t give_up_after_seconds = 0;
  const char16_t* window_title = nullptr;
};
inline constexpr std::size_t kWatchOptionsFirstSize = offsetof(WatchOptions, window_title);

win::DWORD hand_over_watched(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path);
// hand_over_watched with options (null: the defaults); ERROR_INVALID_PARAMETER
// for a size below kWatchOptionsFirstSize. window_title is read only when
// `size` covers it.
win::DWORD hand_over_watched_ex(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path,
                                const WatchOptions* options);
win::DWORD recover_update(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path);

}  // namespace kit

// The pieces of a watcher's start that a prepare (hand_over/prepared_update.h)
// shares with the watched hand-over:
// whether install_dir\update-stage.exe is there to be copied;
bool has_watcher_command(const Path& dir);
// the watcher's copy of it started for `call` with the log (and `inherited`
// beside it), its process handle (the copy is deleted when it does not
// start);
Result<UniqueHandle> start_watcher_process(const WatcherCall& call, win::HANDLE log,
                                           std::vector<win::HANDLE> inherited);
// a job that ends its processes with its last handle, and whose processes
// start theirs outside it (the application that the updater starts);
Result<UniqueHandle> updater_job();
// an inheritable duplicate of a handle;
Result<UniqueHandle> inheritable(win::HANDLE handle);
// the end of an updater that has changed nothing yet, which returns `code`.
win::DWORD end_waiting_updater(win::HANDLE updater, win::DWORD code);

// The request that the options make (null: the defaults; a time limit of
// 0 is the default one, UINT32_MAX none), checked:
// ERROR_INVALID_PARAMETER for a size below kit::kWatchOptionsFirstSize or an
// empty title, the codes of every string argument for the title.
Result<WatchRequest> watch_request(const kit::WatchOptions* options);
