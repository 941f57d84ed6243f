// The kit's functions with the types of the platform layer: the same
// contracts as those of client/api/update_client.h (see there for every code),
// with UTF-16 as char16_t. client/api/api.cpp exports them under their C names;
// the host tests call them on the in-memory Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/platform.h"

class WatchView;
struct UpdaterHandOff;

struct update_stage;

namespace kit {

win::DWORD stage_begin(const char16_t* install_dir, const char16_t* target, update_stage** stage);
win::DWORD stage_begin_unhashed(const char16_t* install_dir, const char16_t* target, update_stage** stage);
win::DWORD stage_write(update_stage* stage, const void* data, std::size_t size);
win::DWORD stage_commit(update_stage* stage, const unsigned char* expected_sha256);
void stage_abort(update_stage* stage);
win::DWORD stage_file(const char16_t* install_dir, const char16_t* target, const char16_t* source,
                      const unsigned char* expected_sha256);
win::DWORD stage_new_file(const char16_t* install_dir, const char16_t* target, const char16_t* source,
                          const unsigned char* expected_sha256);
win::DWORD stage_removal(const char16_t* install_dir, const char16_t* target);
win::DWORD stage_updater(const char16_t* install_dir, const char16_t* source, const unsigned char* expected_sha256);
win::DWORD sha256_from_hex(const char16_t* hex, unsigned char digest[32]);
win::DWORD discard_staged(const char16_t* install_dir, win::DWORD* removed);
win::DWORD hand_over(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path);
win::DWORD check_staged(const char16_t* install_dir, const char16_t* app_name, char16_t* problem,
                        std::size_t problem_size);
win::DWORD hand_over_watched(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path);
// struct update_watch_options with the platform layer's types, laid out
// alike (client/api/api.cpp checks it). A caller's structure is as long as
// `size` says: the first version had no window_title.
struct WatchOptions {
  std::uint32_t size = sizeof(WatchOptions);
  std::uint32_t give_up_after_seconds = 0;
  const char16_t* window_title = nullptr;
};
inline constexpr std::size_t kWatchOptionsFirstSize = offsetof(WatchOptions, window_title);
// hand_over_watched with options (null: the defaults); ERROR_INVALID_PARAMETER
// for a size below kWatchOptionsFirstSize. window_title is read only when
// `size` covers it.
win::DWORD hand_over_watched_ex(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path,
                                const WatchOptions* options);
// The watcher that hand_over_watched starts (update-stage.exe watch), with
// `log` the log that the hand-over gave it (the command's standard output):
// its exit status, the code of a bad argument, or ERROR_INVALID_HANDLE when
// `log` is no file on disk (nothing is started then). With `caller` (the
// watcher that recover_update starts: a process handle it inherited) it
// waits for that process to end and only finishes the update left. A time
// limit (0: none) and a window title (null: none) as the hand-over gave
// them; with `view` (the window the command opened for that title) it
// tells the view what happens (client/watch/watch.h).
// With `hand_off` it watches the updater that the hand-over started
// (client/watch/watch.h).
win::DWORD watch(const char16_t* install_dir, const char16_t* app_name, win::HANDLE log, win::HANDLE caller = nullptr,
                 std::uint32_t give_up_after_seconds = 0, const char16_t* window_title = nullptr,
                 WatchView* view = nullptr, const UpdaterHandOff* hand_off = nullptr);
// The last outcome as update_last_outcome gives it (result as in
// client/store/outcome.h), with the path whole.
struct LastOutcome {
  std::uint32_t result = 0;
  std::uint32_t recovered = 0;
  std::uint32_t has_status = 0;
  std::uint32_t status = 0;
  std::uint32_t error_code = 0;
  std::uint32_t put_back = 0;
  std::u16string path;
};
win::DWORD last_outcome(const char16_t* install_dir, LastOutcome* outcome);
win::DWORD recover_update(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path);

}  // namespace kit
