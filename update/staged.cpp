#include "update/staged.h"

#include <optional>
#include <string>

#include "update/errors.h"
#include "update/fatal.h"
#include "update/listing.h"
#include "update/paths.h"
#include "update/probe.h"
#include "update/streams.h"
#include "update/text.h"

namespace {

using namespace win;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The directories being walked, outermost first. Their identities are read
// only once a link is met: a cycle must pass through a link back to one of
// them, and a tree without links then costs no identity query at all.
struct Walked {
  const Path* path;
  std::optional<FileIdentity> identity;
};
using Chain = std::vector<Walked>;

// Whether a link leads back to a directory being walked. A directory whose
// identity cannot be read counts as one: the link cannot be told apart from
// a way round the cycle, which would meet the cycle's staged files twice,
// so it is passed over as an entry whose probe fails is. The read is tried
// again at the next link.
bool on_chain(Chain& chain, const FileIdentity& id) {
  for (Walked& walked : chain) {
    if (!walked.identity) {
      auto m = probe_metadata(*walked.path, Identity::read);
      if (!m.ok() || !m->identity) return true;
      walked.identity = m->identity;
    }
    if (walked.identity == id) return true;
  }
  return false;
}

// What a directory that cannot be listed means. The install directory and a
// link that passed the probe stop the run; a plain directory was entered on
// its parent's listing alone and is probed first.
enum class IfUnlistable { stop, probe };

// The probe's verdict on an entry: a directory that the walk enters.
bool is_walkable(const Metadata& m) {
  return (m.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_name_surrogate_link(m);
}

void walk(const Path& directory, std::vector<Path>& staged, Chain& chain, IfUnlistable if_unlistable);

// Walks a subdirectory with it on the chain.
void descend(const Walked& below, std::vector<Path>& staged, Chain& chain, IfUnlistable if_unlistable) {
  chain.push_back(below);
  walk(*below.path, staged, chain, if_unlistable);
  chain.pop_back();
}

void walk(const Path& directory, std::vector<Path>& staged, Chain& chain, IfUnlistable if_unlistable) {
  auto listing = list_directory(directory);
  if (!listing.ok()) {
    // A directory entered without a probe gets it now: one that fails it
    // (it vanished, or is no directory any more) is passed over silently,
    // as the probe would have passed it over; one that passes it stops.
    if (if_unlistable == IfUnlistable::probe) {
      auto m = probe_metadata(directory);
      if (!m.ok() || !is_walkable(*m)) return;
    }
    fatal_stop("Failed to open dir", listing.error());
  }
  while (auto entry = next_entry(*listing)) {
    if (!entry->ok()) fatal_stop("Failed to read entry", entry->error());
    const Entry& e = entry->value();
    if (has_staging_prefix(e.name)) {
      staged.push_back(join_path(directory, e.name));
      continue;
    }
    const bool reparse_point = (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // The listing tells a plain file from a plain directory as well as the
    // probe would: only a reparse point (a link) needs the probe.
    if (!reparse_point && (e.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    const Path path = join_path(directory, e.name);
    if (!reparse_point) {
      descend(Walked{&path, std::nullopt}, staged, chain, IfUnlistable::probe);
      continue;
    }
    auto m = probe_metadata(path, Identity::read);
    if (!m.ok() || !is_walkable(*m)) continue;
    // A link back to a directory being walked would recurse without end.
    if (m->identity && on_chain(chain, *m->identity)) continue;
    descend(Walked{&path, m->identity}, staged, chain, IfUnlistable::stop);
  }
}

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
  write_stdout("Something failed when waiting for lock to release on " + to_utf8_lossy(target) + ": " +
               render_detailed(error) + "\n");
  exit_process(1);
}

}  // namespace

void collect_staged_files(const Path& directory, std::vector<Path>& staged) {
  Chain chain{Walked{&directory, std::nullopt}};
  walk(directory, staged, chain, IfUnlistable::stop);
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
    sleep_for(0, 100'000'000);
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

  write_stdout("Replacing " + to_utf8_lossy(staged) + " with " + to_utf8_lossy(target) + "\n");
  wait_for_release(target, executable);

  auto from = to_platform_path(staged);
  if (!from.ok()) fatal_stop("Failed to rename", from.error());
  auto to = to_platform_path(target);
  if (!to.ok()) fatal_stop("Failed to rename", to.error());
  if (!MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    fatal_stop("Failed to rename", Error::os(GetLastError()));
  }
}
