#include "client/hand_over/watched_hand_over.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/base/arguments.h"
#include "client/base/periods.h"
#include "client/check/check.h"
#include "client/files/file_copy.h"
#include "client/files/fresh_file.h"
#include "client/hand_over/hand_over.h"
#include "client/hand_over/prepared_update.h"
#include "client/hand_over/process.h"
#include "client/log/log_file.h"
#include "client/platform/platform.h"
#include "client/stage/target.h"
#include "client/store/install_lock.h"
#include "client/store/journal.h"
#include "client/store/outcome.h"
#include "client/store/reserve.h"
#include "client/store/window_record.h"
#include "client/transaction/transaction.h"
#include "core/hand_over_names.h"
#include "core/listing.h"
#include "core/paths.h"
#include "core/probe.h"

using namespace win;

namespace {

// Copies of earlier watched hand-overs whose watchers have ended; one still
// running cannot be deleted and stays for the next time.
void remove_stale_copies(const Path& directory) {
  auto listing = list_directory(directory);
  if (!listing.ok()) return;
  while (auto entry = next_entry(*listing)) {
    if (!entry->ok()) return;
    const Entry& e = entry->value();
    if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !is_watcher_name(e.name)) continue;
    if (auto path = to_platform_path(join_path(directory, e.name)); path.ok()) DeleteFileW(path->c_str());
  }
}

Result<UniqueFile> open_for_reading(const Path& path, DWORD share) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, share, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
  if (!file.valid()) return Error::os(GetLastError());
  return file;
}

// Whether two files read from their starts hold the same bytes.
Result<bool> same_content(HANDLE a, HANDLE b) {
  std::vector<char> x(kCopyPiece);
  std::vector<char> y(kCopyPiece);
  for (;;) {
    DWORD got_x = 0;
    DWORD got_y = 0;
    if (!ReadFile(a, x.data(), static_cast<DWORD>(x.size()), &got_x) ||
        !ReadFile(b, y.data(), static_cast<DWORD>(y.size()), &got_y)) {
      return Error::os(GetLastError());
    }
    if (got_x != got_y || !std::equal(x.begin(), x.begin() + got_x, y.begin())) return false;
    if (got_x == 0) return true;
  }
}

// The watcher's copy of the command, and a handle that keeps it from being
// changed, renamed or deleted until the watcher runs from it.
struct WatcherCopy {
  Path path;  // platform form
  UniqueFile guard;
};

// Fills the new file with the command, then holds it with read sharing only
// and checks that it is still the file written and holds the command:
// nobody can change, rename or delete it from then until the watcher runs
// from it.
Status fill_copy(const Path& source, const Path& path, UniqueFile written, UniqueFile& guard) {
  auto from = open_for_reading(source, FILE_SHARE_READ | FILE_SHARE_DELETE);
  if (!from.ok()) return from.error();
  if (Status copied = copy_content(from->get(), written.get()); !copied.ok()) return copied;
  auto made = identity_of(written.get());
  if (!made.ok()) return made.error();
  written.reset();
  auto held = open_for_reading(path, FILE_SHARE_READ);
  if (!held.ok()) return held.error();
  auto now = identity_of(held->get());
  if (!now.ok()) return now.error();
  auto again = open_for_reading(source, FILE_SHARE_READ | FILE_SHARE_DELETE);
  if (!again.ok()) return again.error();
  auto same = same_content(held->get(), again->get());
  if (!same.ok()) return same.error();
  if (!(*now == *made) || !*same) return Error::os(ERROR_INVALID_DATA);
  guard = std::move(held.value());
  return success();
}

Result<WatcherCopy> copy_command(const Path& source, const Path& directory) {
  auto from = to_platform_path(source);
  if (!from.ok()) return from.error();
  auto created = create_fresh_file(directory, watcher_name, FILE_SHARE_READ);
  if (!created.ok()) return created.error();
  WatcherCopy copy{created->path, UniqueFile()};
  if (Status filled = fill_copy(*from, created->path, std::move(created->file), copy.guard); !filled.ok()) {
    DeleteFileW(created->path.c_str());
    return filled.error();
  }
  return copy;
}

// The watcher runs from its copy in the install directory, and there: it
// takes every path from its command line, and its log as its standard
// output and error.
Result<ProcessStart> watcher_start(const WatcherCall& call, const Path& copy) {
  auto application = to_launch_path(copy);
  if (!application.ok()) return application.error();
  auto current = to_launch_path(call.install_dir);
  if (!current.ok()) return current.error();
  ProcessStart start;
  start.command_line = watcher_command_line(*application, call);
  start.application = std::move(application.value());
  start.current_directory = std::move(current.value());
  return start;
}

}  // namespace

bool has_watcher_command(const Path& dir) {
  auto m = probe_metadata(join_path(dir, kStageCommandName));
  return m.ok() && (m->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<UniqueHandle> start_watcher_process(const WatcherCall& call, HANDLE log, std::vector<HANDLE> inherited) {
  const Path& dir = call.install_dir;
  const Path command = join_path(dir, kStageCommandName);
  auto job = in_job();
  if (!job.ok()) return job.error();

  remove_stale_copies(dir);
  auto copy = copy_command(command, dir);
  if (!copy.ok()) return copy.error();
  auto start = watcher_start(call, copy->path);
  if (start.ok()) {
    start->log = log;
    start->breakaway = *job;
    start->inherited = std::move(inherited);
    start->detached = true;
  }
  Result<UniqueHandle> watcher = start.ok() ? start_process(*start) : Result<UniqueHandle>(start.error());
  copy->guard.reset();
  if (!watcher.ok()) DeleteFileW(copy->path.c_str());
  return watcher;
}

Result<UniqueHandle> updater_job() {
  UniqueHandle job(CreateJobObjectW());
  if (!job.valid()) return Error::os(GetLastError());
  if (!SetInformationJobObject(job.get(), JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK)) {
    return Error::os(GetLastError());
  }
  return job;
}

Result<UniqueHandle> inheritable(HANDLE handle) {
  UniqueHandle copy;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Error::os(GetLastError());
  }
  return copy;
}

DWORD end_waiting_updater(HANDLE updater, DWORD code) {
  if (TerminateProcess(updater, code)) WaitForSingleObject(updater, periods::kHandOverEndMs);
  return code;
}

namespace {

bool has_command(const Path& dir) { return has_watcher_command(dir); }

// The watcher's copy of the command (its callers have found it there),
// started for `call` with the log (and `inherited` beside it).
DWORD start_watcher(const WatcherCall& call, HANDLE log, std::vector<HANDLE> inherited) {
  auto watcher = start_watcher_process(call, log, std::move(inherited));
  return watcher.ok() ? 0 : error_code(watcher.error());
}

DWORD start_watcher(const WatcherCall& call, const Path& log_name, std::vector<HANDLE> inherited = {}) {
  if (!has_command(call.install_dir)) return ERROR_FILE_NOT_FOUND;
  auto log = open_hand_over_log(log_name);
  if (!log.ok()) return error_code(log.error());
  return start_watcher(call, log->get(), std::move(inherited));
}

// The first staged file's target as the updater meets it (the check's walk
// is the updater's), open for reading without write sharing: the updater's
// release wait finds it in use and waits there, before it has renamed
// anything. None when nothing is staged or that target cannot be held so
// (it is missing, a directory, or open for writing elsewhere).
std::optional<UniqueFile> hold_first_target(const std::vector<Path>& staged) {
  if (staged.empty()) return std::nullopt;
  auto target = to_platform_path(target_of(staged.front()));
  if (!target.ok()) return std::nullopt;
  UniqueFile held(CreateFileW(target->c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
  if (!held.valid()) return std::nullopt;
  return held;
}

// The room that an update's outcome took for its end (store/reserve.h),
// given back unless its watcher starts; the outcome stays not-started.
struct OutcomeRoom {
  const KitPaths& kit;
  bool kept = false;
  explicit OutcomeRoom(const KitPaths& paths) : kit(paths) {}
  OutcomeRoom(const OutcomeRoom&) = delete;
  OutcomeRoom& operator=(const OutcomeRoom&) = delete;
  ~OutcomeRoom() {
    if (!kept) release_rooms(kit);
  }
};

// The hand-over that starts the updater itself, as a plain hand-over
// starts it, held at its first target: the watcher keeps the old version
// while the updater walks and waits, then lets it go. Everything that may
// refuse the hand-over (the check among it) comes before the updater
// starts, which then runs under the install lock that the watcher takes
// over. `staged` is what the check found, in the updater's order. Nothing
// when this way does not apply (no staged file whose target can be held):
// the watcher then starts the updater itself.
std::optional<DWORD> hand_over_holding(const KitPaths& kit, WatcherCall call, const Path& log_name,
                                       const std::vector<Path>& staged) {
  const Path& dir = call.install_dir;
  const Path& app = call.app_name;
  auto held = hold_first_target(staged);
  if (!held) return std::nullopt;
  auto start = updater_start(dir, app);
  if (!start.ok()) return error_code(start.error());
  if (!has_command(dir)) return ERROR_FILE_NOT_FOUND;
  auto in = in_job();
  if (!in.ok()) return error_code(in.error());
  auto log = open_hand_over_log(log_name);
  if (!log.ok()) return error_code(log.error());
  std::int64_t log_at = 0;
  if (!SetFilePointerEx(log->get(), 0, &log_at, FILE_END)) return GetLastError();
  auto lock = take_install_lock(kit);
  if (!lock.ok()) return error_code(lock.error());
  // Before anything starts: whatever stops the watcher later, the update
  // has an outcome.
  if (Status begun = begin_outcome(kit); !begun.ok()) return error_code(begun.error());
  OutcomeRoom room{kit};
  auto job = updater_job();
  if (!job.ok()) return error_code(job.error());
  start->log = log->get();
  start->breakaway = *in;
  start->job = job->get();
  auto updater = start_process(*start);
  if (!updater.ok()) return error_code(updater.error());

  // From here on the updater waits at the held target: a failure ends it.
  std::vector<UniqueHandle> handed;
  for (HANDLE h : {lock->get(), held->get(), job->get(), updater->get()}) {
    auto copy = inheritable(h);
    if (!copy.ok()) return end_waiting_updater(updater->get(), error_code(copy.error()));
    handed.push_back(std::move(copy.value()));
  }
  std::vector<HANDLE> inherited;
  for (const UniqueHandle& h : handed) inherited.push_back(h.get());
  call.hand_off = UpdaterHandOff{handed[0].get(), handed[1].get(), handed[2].get(), handed[3].get(), log_at};
  const DWORD started = start_watcher(call, log->get(), std::move(inherited));
  if (started != 0) return end_waiting_updater(updater->get(), started);
  room.kept = true;
  return 0;
}

// The arguments of a function that starts a watcher, checked, with the
// paths of the kit's folder.
struct WatchArguments {
  KitPaths kit;
  Path app;
  Path log;
};
Result<WatchArguments> watch_arguments(const char16_t* install_dir, const char16_t* app_name,
                                       const char16_t* log_path) {
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return dir.error();
  auto app = application_name(app_name);
  if (!app.ok()) return app.error();
  auto log = path_argument(log_path);
  if (!log.ok()) return log.error();
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return kit.error();
  return WatchArguments{std::move(kit.value()), Path(*app), std::move(log.value())};
}

// update_recover while a watched update (or an updater left by one) runs.
// Every file of the update in place: this is the new version, which the
// updater starts just before it ends and its watcher settles. That takes
// moments, after which the recovery is asked again (`again`). Otherwise the
// user started the application again while its update runs: the update's
// window, when it shows one, comes to the front instead.
template <class Again>
DWORD while_update_runs(const KitPaths& kit, Again&& again) {
  auto journal = read_journal(kit);
  if (journal.ok() && *journal && updater_went_through(kit.install_dir, **journal)) {
    // Whether it, or an updater left by it, still runs. The lock's name is
    // made once: it asks for the install directory's identity, slow under
    // Wine.
    auto lock = install_lock_name(kit);
    auto runs = [&] {
      return (lock.ok() ? busy_while_held(*lock) != 0 : watched_update_runs(kit)) || updater_runs(kit.install_dir);
    };
    constexpr int kPolls = periods::tries(periods::kSettleMs, periods::kSettlePauseMs);
    for (int poll = 0; poll < kPolls && runs(); ++poll) Sleep(periods::kSettlePauseMs);
    if (!runs()) return again();
  }
  raise_watch_window(kit);
  return ERROR_BUSY;
}

}  // namespace

namespace kit {

DWORD hand_over_watched(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path) {
  return hand_over_watched_ex(install_dir, app_name, log_path, nullptr);
}

DWORD hand_over_watched_ex(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path,
                           const WatchOptions* options) {
  auto request = watch_request(options);
  if (!request.ok()) return error_code(request.error());
  auto args = watch_arguments(install_dir, app_name, log_path);
  if (!args.ok()) return error_code(args.error());
  const KitPaths& kit = args->kit;
  const Path* dir = &kit.install_dir;
  const Path* app = &args->app;
  const Path* log_name = &args->log;
  // A prepared update is let go, as it was prepared: its check, its
  // watcher and its updater are there already.
  if (auto let_go = let_prepared_go(kit)) return *let_go;
  // Refused whatever else: the check below is passed over after a stopped update.
  if (auto refused = expanding_application(kit.install_dir, *app)) return refused->code;

  // One watched update at a time. A journal left by a stopped one is the
  // watcher's to finish first: the staged files are then not what the
  // check would look at.
  if (watched_update_runs(kit)) return ERROR_BUSY;
  // A journal that cannot be read is refused with its code: whether an
  // update is to be finished first cannot be told.
  auto journal = read_journal(kit);
  if (!journal.ok()) return error_code(journal.error());
  const WatcherCall call{*dir, *app, std::move(request.value()), nullptr, std::nullopt, std::nullopt};
  if (!journal->has_value()) {
    std::vector<Path> staged;
    if (auto problem = find_staging_problem(kit, *app, &staged)) return problem->code;
    if (auto handed = hand_over_holding(kit, call, *log_name, staged)) return *handed;
  }
  if (auto updater = updater_start(*dir, *app); !updater.ok()) return error_code(updater.error());
  // A stopped update's outcome is its own until its watcher has finished it.
  if (journal->has_value()) return start_watcher(call, *log_name);
  if (!has_command(*dir)) return ERROR_FILE_NOT_FOUND;
  if (Status begun = begin_outcome(kit); !begun.ok()) return error_code(begun.error());
  OutcomeRoom room{kit};
  const DWORD started = start_watcher(call, *log_name);
  room.kept = started == 0;
  return started;
}

DWORD recover_update(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path) {
  auto args = watch_arguments(install_dir, app_name, log_path);
  if (!args.ok()) return error_code(args.error());
  const KitPaths& kit = args->kit;
  const Path* dir = &kit.install_dir;
  const Path* app = &args->app;
  const Path* log_name = &args->log;

  // A running watched update is seen by its lock, whatever its journal
  // (another process may hold that file for a moment).
  if (watched_update_runs(kit))
    return while_update_runs(kit, [&] { return recover_update(install_dir, app_name, log_path); });
  const char* defect = nullptr;
  auto journal = read_journal(kit, &defect);
  if (!journal.ok()) {
    // A journal that is not the kit's is refused whole: the log says why.
    if (defect != nullptr) {
      if (auto log = open_hand_over_log(*log_name); log.ok()) log_refused_journal(kit, defect, log->get());
    }
    return error_code(journal.error());
  }
  if (!*journal) {
    // A watcher stopped before its journal was written changed nothing
    // but the kit's folder.
    clear_stopped_keep(kit);
    return 0;
  }
  if (updater_runs(*dir)) {
    return while_update_runs(kit, [&] { return recover_update(install_dir, app_name, log_path); });
  }
  if (auto updater = updater_start(*dir, *app); !updater.ok()) return error_code(updater.error());
  // The watcher waits for this process to end: it inherits a handle to it
  // that can do nothing but that wait.
  UniqueHandle caller;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), caller.put(), SYNCHRONIZE, TRUE,
                       0)) {
    return GetLastError();
  }
  const WatcherCall call{*dir, *app, WatchRequest{}, caller.get(), std::nullopt, std::nullopt};
  const DWORD started = start_watcher(call, *log_name, {caller.get()});
  return started != 0 ? started : ERROR_SUCCESS_RESTART_REQUIRED;
}

}  // namespace kit

Result<WatchRequest> watch_request(const kit::WatchOptions* options) {
  WatchRequest request;
  if (options == nullptr) return request;
  if (options->size < kit::kWatchOptionsFirstSize) return Error::os(ERROR_INVALID_PARAMETER);
  if (options->give_up_after_seconds != 0) request.give_up_after_seconds = options->give_up_after_seconds;
  constexpr std::size_t kTitleEnd = offsetof(kit::WatchOptions, window_title) + sizeof(options->window_title);
  if (options->size >= kTitleEnd && options->window_title != nullptr) {
    auto title = window_title_argument(options->window_title);
    if (!title.ok()) return title.error();
    request.window_title = std::move(title.value());
  }
  return request;
}
