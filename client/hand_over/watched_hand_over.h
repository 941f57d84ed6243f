// The side that starts a watcher (watch/watch.h): the watched hand-over
// (its options, the check, the updater started held at its first target)
// and the recovery of a stopped one, each through the watcher's copy of
// the kit's command in the install directory, started with the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/hand_over/watcher_command.h"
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

// The request that the options make (null: the defaults; a time limit of
// 0 is the default one, UINT32_MAX none), checked:
// ERROR_INVALID_PARAMETER for a size below kit::kWatchOptionsFirstSize or an
// empty title, the codes of every string argument for the title.
Result<WatchRequest> watch_request(const kit::WatchOptions* options);
