#include "update/staged.h"

#include <optional>
#include <string>

#include "core/errors.h"
#include "update/fatal.h"
#include "core/hand_over_names.h"
#include "core/updater_lines.h"
#include "core/handles.h"
#include "core/listing.h"
#include "core/paths.h"
#include "update/platform.h"
#include "core/probe.h"
#include "update/streams.h"
#include "core/text.h"
#include "core/walk.h"

namespace {

using namespace win;

// How long the release wait pauses between two tries of a target that is
// in use: short enough that the rename follows the release closely, long
// enough to leave the processor to the program that holds it.
constexpr std::uint32_t kReleasePollNanoseconds = 100'000'000;  // 100 ms

// Whether the target is the running updater's own file, which stays in use
// for as long as the updater runs.
bool is_own_executable(const Path& target, const Path& executable) {
  auto exe_meta = probe_metadata(executable, Identity::read);
  auto target_meta = probe_metadata(target, Identity::read);
  if (exe_meta.ok() && target_meta.ok() && exe_meta->identity && target_meta->identity) {
    return *exe_meta->identity == *target_meta->identity;
  }
  auto a = to_platform_path(executable);
  auto b = to_platform_path(target);
  return a.ok() && b.ok() && equal_ignoring_ascii_case(*a, *b);
}

[[noreturn]] void fail_wait(const Path& target, const Error& error) {
  write_stdout(wait_failed_line(to_utf8_lossy(target), render_detailed(error)) + "\n");
  exit_process(1);
}

}  // namespace

void collect_staged_files(const Path& directory, std::vector<Path>& staged) {
  if (auto failure = find_staged_files(directory, staged)) fatal_stop(failure->what, failure->error);
}

void wait_for_release(const Path& target, const Path& executable) {
  auto converted = to_platform_path(target);
  if (!converted.ok()) fail_wait(target, converted.error());
  bool checked_self = false;
  for (;;) {
    UniqueFile probe(CreateFileW(converted->c_str(), GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0));
    if (probe.valid()) return;
    const DWORD code = GetLastError();
    if (code != ERROR_SHARING_VIOLATION) fail_wait(target, Error::os(code));
    if (!checked_self) {
      checked_self = true;
      if (is_own_executable(target, executable)) {
        fail_wait(target, Error::simple(ErrorKind::ResourceBusy,
                                        "the updater cannot replace its own executable while it runs"));
      }
    }
    sleep_for(0, kReleasePollNanoseconds);
  }
}

void sleep_for(std::uint64_t seconds, std::uint32_t nanoseconds) {
  if (seconds == 0 && nanoseconds == 0) {
    Sleep(0);
    return;
  }
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;  // units of 100 ns
  const std::uint64_t max_ticks = static_cast<std::uint64_t>(INT64_MAX);
  if (seconds <= (max_ticks - nanoseconds / 100) / kTicksPerSecond) {
    UniqueHandle timer(CreateWaitableTimerExW(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
    if (timer.valid()) {
      const auto due = -static_cast<std::int64_t>(seconds * kTicksPerSecond + nanoseconds / 100);
      if (SetWaitableTimer(timer.get(), &due, 0) && WaitForSingleObject(timer.get(), INFINITE) != WAIT_FAILED) {
        return;
      }
    }
  }
  // No usable timer: Sleep for the whole pause, rounding up to milliseconds.
  DWORD ms = INFINITE;
  if (seconds <= (UINT64_MAX - 1000) / 1000) {
    const std::uint64_t total = seconds * 1000 + nanoseconds / 1'000'000 + (nanoseconds % 1'000'000 != 0 ? 1 : 0);
    if (total < INFINITE) ms = static_cast<DWORD>(total);
  }
  Sleep(ms);
}

void replace_staged_file(const Path& staged, const Path& executable) {
  const auto name = file_name(staged);
  if (!name) fatal_stop("Filename must exist");
  const auto utf8 = to_utf8_strict(*name);
  if (!utf8) fatal_stop("Filename must be valid UTF-8");
  // The walk collected the name for its prefix, so the cut falls on a
  // character boundary inside it; a path with a name has a parent.
  const std::string final_name = utf8->substr(kStagingPrefix.size());
  const Path target = join_path(*parent_path(staged), to_utf16(final_name));

  write_stdout(replacing_line(to_utf8_lossy(staged), to_utf8_lossy(target)) + "\n");
  wait_for_release(target, executable);

  auto from = to_platform_path(staged);
  if (!from.ok()) fatal_stop("Failed to rename", from.error());
  auto to = to_platform_path(target);
  if (!to.ok()) fatal_stop("Failed to rename", to.error());
  if (!MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    fatal_stop("Failed to rename", Error::os(GetLastError()));
  }
}
