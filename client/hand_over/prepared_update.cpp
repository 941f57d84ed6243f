#include "client/hand_over/prepared_update.h"

#include <string_view>
#include <utility>
#include <vector>

#include "client/base/arguments.h"
#include "client/base/periods.h"
#include "client/check/check.h"
#include "client/hand_over/hand_over.h"
#include "client/hand_over/process.h"
#include "client/log/log_file.h"
#include "client/platform/platform.h"
#include "client/store/install_lock.h"
#include "client/store/journal.h"
#include "client/store/outcome.h"
#include "client/store/reserve.h"

using namespace win;

namespace {

// The named events of a prepared update, after the install lock's name:
// the hand-over sets "go", update_cancel_prepared "cancel", the watcher
// "ready" once the old version is kept.
constexpr std::u16string_view kGo = u"-go";
constexpr std::u16string_view kCancel = u"-cancel";
constexpr std::u16string_view kReady = u"-ready";

Result<Path> event_name(const KitPaths& kit, std::u16string_view which) {
  auto lock = install_lock_name(kit);
  if (!lock.ok()) return lock.error();
  return *lock + Path(which);
}

// A new event of a prepared update: ERROR_BUSY when one of its name is
// there (another prepared update's, or one that this process may not open).
Result<UniqueHandle> new_event(const KitPaths& kit, std::u16string_view which) {
  auto name = event_name(kit, which);
  if (!name.ok()) return name.error();
  UniqueHandle event(CreateEventW(name->c_str()));
  if (!event.valid()) return Error::os(GetLastError() == ERROR_ACCESS_DENIED ? ERROR_BUSY : GetLastError());
  if (GetLastError() == ERROR_ALREADY_EXISTS) return Error::os(ERROR_BUSY);
  return event;
}

// The prepared update's event `which` set; nothing when no update waits
// prepared (its watcher has let the updater go, or undone it, or none ran).
std::optional<DWORD> set_event(const KitPaths& kit, std::u16string_view which) {
  auto name = event_name(kit, which);
  if (!name.ok()) return std::nullopt;
  UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, name->c_str()));
  // One that this process may not open is another's (an elevated one's).
  if (!event.valid()) return GetLastError() == ERROR_ACCESS_DENIED ? std::optional<DWORD>(ERROR_BUSY) : std::nullopt;
  if (!SetEvent(event.get())) return GetLastError();
  return 0;
}

// Everything of a prepared update that the watcher takes over, made by the
// prepare in this order: what fails first is returned, and what was made
// goes with this object (the updater with its job).
struct Prepared {
  UniqueHandle lock;
  UniqueHandle go;
  UniqueHandle cancel;
  UniqueHandle ready;
  UniqueHandle job;
  UniqueHandle updater;
  UniqueHandle thread;
};

// The updater started as the plain hand-over starts it, in a job that ends
// it with the last of its handles, and suspended: it runs nothing before
// the watcher lets it go.
Status start_suspended_updater(const KitPaths& kit, const Path& app, HANDLE log, Prepared& p) {
  auto start = updater_start(kit.install_dir, app);
  if (!start.ok()) return start.error();
  auto in = in_job();
  if (!in.ok()) return in.error();
  auto job = updater_job();
  if (!job.ok()) return job.error();
  p.job = std::move(job.value());
  start->log = log;
  start->breakaway = *in;
  start->job = p.job.get();
  start->suspended_thread = &p.thread;
  auto updater = start_process(*start);
  if (!updater.ok()) return updater.error();
  p.updater = std::move(updater.value());
  return success();
}

Status take_names(const KitPaths& kit, Prepared& p) {
  auto lock = take_install_lock(kit);
  if (!lock.ok()) return lock.error();
  p.lock = std::move(lock.value());
  for (auto [which, event] : {std::pair{kGo, &p.go}, std::pair{kCancel, &p.cancel}, std::pair{kReady, &p.ready}}) {
    auto made = new_event(kit, which);
    if (!made.ok()) return made.error();
    *event = std::move(made.value());
  }
  return success();
}

// The watcher started for the prepared update, and the wait until it has
// kept the old version: 0, or why it has not (its exit status, the code of
// what it could not do; it has ended the updater and undone its keep).
DWORD start_prepared_watcher(WatcherCall call, HANDLE log, std::int64_t log_at, HANDLE preparer, Prepared& p,
                             bool* started) {
  std::vector<UniqueHandle> handed;
  for (HANDLE h : {p.lock.get(), p.job.get(), p.updater.get(), p.thread.get(), preparer, p.ready.get(), p.go.get(),
                   p.cancel.get()}) {
    auto copy = inheritable(h);
    if (!copy.ok()) return error_code(copy.error());
    handed.push_back(std::move(copy.value()));
  }
  std::vector<HANDLE> inherited;
  for (const UniqueHandle& h : handed) inherited.push_back(h.get());
  call.prepared = PreparedHandOff{handed[0].get(), handed[1].get(), handed[2].get(), handed[3].get(), handed[4].get(),
                                  handed[5].get(), handed[6].get(), handed[7].get(), log_at};
  auto watcher = start_watcher_process(call, log, std::move(inherited));
  if (!watcher.ok()) return error_code(watcher.error());
  *started = true;
  const HANDLE ends[] = {p.ready.get(), watcher->get()};
  const DWORD woke = WaitForMultipleObjects(2, ends, INFINITE);
  if (woke == WAIT_OBJECT_0) return 0;
  if (woke == WAIT_FAILED) return GetLastError();
  DWORD status = 0;
  if (!GetExitCodeProcess(watcher->get(), &status)) return GetLastError();
  return status != 0 ? status : ERROR_INTERNAL_ERROR;
}

}  // namespace

std::optional<DWORD> let_prepared_go(const KitPaths& kit) { return set_event(kit, kGo); }

Result<UniqueHandle> open_parent_process() {
  PROCESS_BASIC_INFORMATION info{};
  if (const NTSTATUS status = NtQueryInformationProcess(GetCurrentProcess(), &info); status < 0) {
    return Error::os(RtlNtStatusToDosError(status));
  }
  UniqueHandle parent(OpenProcess(SYNCHRONIZE, static_cast<DWORD>(info.InheritedFromUniqueProcessId)));
  if (!parent.valid()) return Error::os(GetLastError());
  return parent;
}

namespace kit {

DWORD prepare_watched(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path,
                      const WatchOptions* options, HANDLE preparer) {
  auto request = watch_request(options);
  if (!request.ok()) return error_code(request.error());
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  auto app = application_name(app_name);
  if (!app.ok()) return error_code(app.error());
  auto log_name = path_argument(log_path);
  if (!log_name.ok()) return error_code(log_name.error());
  auto paths = kit_paths(*dir);
  if (!paths.ok()) return error_code(paths.error());
  const KitPaths& kit = *paths;
  if (auto refused = expanding_application(kit.install_dir, *app)) return refused->code;
  if (watched_update_runs(kit)) return ERROR_BUSY;
  // A journal left by a stopped update is update_recover's to finish first.
  auto journal = read_journal(kit);
  if (!journal.ok()) return error_code(journal.error());
  if (journal->has_value()) return ERROR_BUSY;
  // The application runs: a target in use is no problem of the check's.
  if (auto problem = find_staging_problem(kit, *app)) return problem->code;
  if (!has_watcher_command(kit.install_dir)) return ERROR_FILE_NOT_FOUND;
  auto log = open_hand_over_log(*log_name);
  if (!log.ok()) return error_code(log.error());
  std::int64_t log_at = 0;
  if (!SetFilePointerEx(log->get(), 0, &log_at, FILE_END)) return GetLastError();

  Prepared p;
  if (Status taken = take_names(kit, p); !taken.ok()) return error_code(taken.error());
  // Before anything starts: whatever stops the watcher later, the update
  // has an outcome, and the room for the writes of its end is taken.
  if (Status begun = begin_outcome(kit); !begun.ok()) return error_code(begun.error());
  bool started_watcher = false;
  const auto give_back = [&] {
    if (!started_watcher) release_rooms(kit);
  };
  if (Status started = start_suspended_updater(kit, Path(*app), log->get(), p); !started.ok()) {
    give_back();
    return error_code(started.error());
  }
  const WatcherCall call{kit.install_dir, Path(*app), std::move(request.value()), nullptr, std::nullopt, std::nullopt};
  const DWORD ready = start_prepared_watcher(call, log->get(), log_at, preparer, p, &started_watcher);
  if (ready != 0) {
    const DWORD code = end_waiting_updater(p.updater.get(), ready);
    give_back();
    return code;
  }
  return 0;
}

DWORD prepare_watched(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path,
                      const WatchOptions* options) {
  // The watcher waits for this process to end: a handle that can do
  // nothing but that wait.
  UniqueHandle self;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), self.put(), SYNCHRONIZE, FALSE,
                       0)) {
    return GetLastError();
  }
  return prepare_watched(install_dir, app_name, log_path, options, self.get());
}

DWORD cancel_prepared(const char16_t* install_dir) {
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  auto paths = kit_paths(*dir);
  if (!paths.ok()) return error_code(paths.error());
  const KitPaths& kit = *paths;
  const std::optional<DWORD> set = set_event(kit, kCancel);
  if (!set) return watched_update_runs(kit) ? ERROR_BUSY : ERROR_NOT_FOUND;
  if (*set != 0) return *set;
  // Undone once its watcher has let go of the install lock.
  constexpr int kPolls = periods::tries(periods::kUndoneMs, periods::kUndonePauseMs);
  for (int poll = 0; poll < kPolls; ++poll) {
    if (!watched_update_runs(kit)) return 0;
    Sleep(periods::kUndonePauseMs);
  }
  return ERROR_TIMEOUT;
}

}  // namespace kit
