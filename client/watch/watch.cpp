#include "client/watch/watch.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "client/base/arguments.h"
#include "client/base/periods.h"
#include "client/check/check.h"
#include "client/fetch/installed_manifest.h"
#include "client/hand_over/hand_over.h"
#include "client/log/log_lines.h"
#include "client/platform/holders.h"
#include "client/platform/platform.h"
#include "client/stage/next_updater.h"
#include "client/store/install_lock.h"
#include "client/store/kit_folder.h"
#include "client/store/outcome.h"
#include "client/store/reserve.h"
#include "client/transaction/transaction.h"
#include "client/watch/watch_view.h"
#include "core/application_name.h"
#include "core/errors.h"
#include "core/hand_over_names.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/updater_lines.h"

using namespace win;

namespace {

std::string utf8(const Path& path) { return to_utf8_lossy(path); }

// Why the wait ends now, if it does, while the updater still runs.
std::optional<WaitEnd> stop_reason(const WaitLimits& limits) {
  if (limits.stop_requested != nullptr && limits.stop_requested(limits.context)) return WaitEnd::cancelled;
  if (limits.give_up_at && GetTickCount64() >= *limits.give_up_at) return WaitEnd::timed_out;
  return std::nullopt;
}

// What the watcher shows its user while the updater runs, when it has a
// view: the files replaced, the one the updater waits for and who holds
// it; and whether the user stopped the update.
struct Shown {
  WatchView* view = nullptr;
  const Path* install_dir = nullptr;
  std::size_t replacing = 0;  // the "Replacing" lines so far
  ULONGLONG since = 0;        // when the last one came
  ULONGLONG asked = 0;        // when the holders were last asked for
  bool cancel_asked = false;  // the user asked to stop the update
  // Why the updater was ended: for the user, at the time limit (failed: it
  // was not ended), and that limit.
  UpdateEnd::Cause stop = UpdateEnd::Cause::failed;
  std::uint32_t give_up_after_seconds = 0;
};

// The user asked to stop: the updater may be ended while it has not
// renamed the file it is at (its staged file is still there), so that it
// cannot be starting the application; otherwise the stop waits for its
// next file or its end. The settling then puts every replaced file back.
bool may_stop_for_user(const std::optional<Path>& staged) {
  if (!staged) return true;
  auto path = to_platform_path(*staged);
  return path.ok() && GetFileAttributesW(path->c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Follows the log while the updater runs (without a reader it only waits):
// remembers the last target it announced, and every kSilenceMs without a
// new line says that it still waits for it; tells a view what it learns.
// Returns when the updater's process has ended, or a limit or the view's
// user ends the wait first (the updater then still runs), or the error of a
// wait that failed.
Result<WaitEnd> follow(HANDLE updater, LogReader* reader, HANDLE writer, UpdaterReport& report,
                       const WaitLimits& limits, Shown& shown) {
  std::optional<std::string> target;
  std::optional<Path> staged;
  ULONGLONG last_line = GetTickCount64();
  for (;;) {
    const DWORD waited = WaitForSingleObject(updater, periods::kWatchPollMs);
    if (waited == WAIT_FAILED) return Error::os(GetLastError());
    if (reader != nullptr) {
      reader->read_lines([&](std::string_view line) {
        last_line = GetTickCount64();
        if (auto replacing = note_updater_line(report, line)) {
          target = std::string(replacing->target);
          staged = to_utf16(replacing->staged);
          if (shown.view != nullptr) {
            shown.view->progress(shown.replacing++);
            shown.view->waiting({}, {});
          }
          shown.since = last_line;
          shown.asked = 0;
        }
      });
    }
    if (waited != WAIT_TIMEOUT) return WaitEnd::ended;
    if (auto why = stop_reason(limits)) return *why;
    if (target && GetTickCount64() - last_line >= periods::kStillWaitingMs) {
      append_line(writer, "still waiting for " + *target + describe_holders(to_utf16(*target)));
      last_line = GetTickCount64();
    }
    if (shown.view == nullptr) continue;
    const ULONGLONG now = GetTickCount64();
    if (target && now - shown.since >= periods::kWaitingShownMs &&
        (shown.asked == 0 || now - shown.asked >= periods::kAskHoldersMs)) {
      const Path file = to_utf16(*target);
      shown.view->waiting(relative_name(*shown.install_dir, file), holders_prompt(list_holders(file)));
      shown.asked = now;
    }
    if (shown.view->cancel_requested()) shown.cancel_asked = true;
    if (shown.cancel_asked && may_stop_for_user(staged)) return WaitEnd::cancelled;
  }
}

// Ends an updater that the watcher no longer waits for, with `status`, and
// waits until it is gone (whatever rename it was in is then done or not).
// One that has ended by itself meanwhile is left as it ended.
Status end_updater(HANDLE updater, DWORD status) {
  if (!TerminateProcess(updater, status)) {
    const DWORD code = GetLastError();
    if (WaitForSingleObject(updater, 0) != WAIT_OBJECT_0) return Error::os(code);
  }
  const DWORD waited = WaitForSingleObject(updater, periods::kEndedUpdaterMs);
  if (waited == WAIT_FAILED) return Error::os(GetLastError());
  if (waited != WAIT_OBJECT_0) return Error::os(ERROR_TIMEOUT);
  return success();
}

// The line that says why the watcher ended the updater.
std::string stop_line(WaitEnd why, const WatchSettings& settings) {
  if (why == WaitEnd::timed_out) {
    return "gave up on the updater after " + std::to_string(settings.request.give_up_after_seconds) + " s: ended it";
  }
  return "cancelled by the user: the updater was ended";
}

// Starts the application as the updater would have (the same rules for a
// program and for a batch script), with --update-failed=N as its one
// argument.
void start_application(const Path& install_dir, std::u16string_view app_name, std::u16string_view arguments,
                       HANDLE log) {
  const Path app = join_path(install_dir, app_name.empty() ? kDefaultAppName : app_name);
  auto request = launch_request(app, arguments);
  auto directory = to_launch_path(install_dir);
  if (!request.ok() || !directory.ok()) {
    append_line(log, "could not start " + utf8(app) + ": " +
                         render_display(request.ok() ? directory.error() : request.error()));
    return;
  }
  ProcessStart start;
  start.application = std::move(request->application);
  start.command_line = std::move(request->command_line);
  start.current_directory = std::move(directory.value());
  start.log = log;
  auto started = start_process(start);
  if (!started.ok()) append_line(log, "could not start " + utf8(app) + ": " + render_display(started.error()));
}

void restart_application(const Path& install_dir, std::u16string_view app_name, const std::string& status, HANDLE log) {
  start_application(install_dir, app_name, u"--update-failed=" + to_utf16(status), log);
}

// The code of --update-failed=N after an update that did not end done:
// the updater's status when it failed, and ERROR_OPERATION_ABORTED (995)
// when it reported success, or nothing, for a run that did not finish.
std::string failure_argument(const Outcome& outcome) {
  if (outcome.status && *outcome.status != 0) return render_exit_status(*outcome.status);
  return std::to_string(ERROR_OPERATION_ABORTED);
}

// The files replaced as the view was last told: those before the one the
// updater announced last.
std::size_t reported(const Shown& shown) { return shown.replacing == 0 ? 0 : shown.replacing - 1; }

// A step of the watcher's own that failed (its words for the view: "start
// the updater"), with the Win32 code of the failure.
struct OwnFailure {
  std::string_view doing;
  DWORD code = 0;
};

// A file's name as the view shows it: below the install directory when it
// lies there (as the updater's lines and the journal name it), else whole.
std::u16string shown_name(const Path& install_dir, const Path& path) {
  Path prefix = join_path(install_dir, u"x");
  prefix.pop_back();
  if (path.size() > prefix.size() && path.starts_with(prefix)) return path.substr(prefix.size());
  return path;
}

// Whether another process holds `path` open without letting it be deleted:
// an open for deleting it (sharing everything) meets a sharing violation.
bool held_elsewhere(const Path& path) {
  auto name = to_platform_path(path);
  if (!name.ok()) return false;
  UniqueFile file(CreateFileW(name->c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
  return !file.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// What the view is told of an update that did not end done: why it
// stopped, and the file and code that tell the most: the one the kit could
// not move when the update is not finished, else the watcher's own failure,
// else what the updater's last lines name (and who holds that file now).
UpdateEnd update_end(const Path& install_dir, const Outcome& outcome, const Shown& shown,
                     const std::optional<OwnFailure>& own) {
  UpdateEnd end;
  end.cause = shown.stop;
  end.rolled_back = outcome.result == OutcomeResult::rolled_back;
  end.status = outcome.status;
  end.give_up_after_seconds = shown.give_up_after_seconds;
  const Path* path = &outcome.failure_path;
  end.code = outcome.failure_code;
  if (!end.rolled_back && outcome.problem_code != 0) {
    end.doing = "move";
    path = &outcome.problem_path;
    end.code = outcome.problem_code;
  } else if (own) {
    end.doing = own->doing;
    path = nullptr;
    end.code = own->code;
  }
  if (path != nullptr && !path->empty()) {
    end.file = shown_name(install_dir, *path);
    end.holders = list_holders(*path);
    end.held = held_elsewhere(*path);
  }
  if (end.code != 0) end.words = os_error_message(static_cast<std::int32_t>(end.code));
  return end;
}

// Judges and settles the update once the updater has ended, and brings the
// application back unless the update is done (the updater has started it
// then); after a failure of the watcher's own (`own`) with its code.
// A view is told how it ended.
void settle_update(const KitPaths& kit, std::u16string_view app_name, Journal& journal, std::optional<DWORD> status,
                   const UpdaterReport& report, HANDLE log, const std::optional<OwnFailure>& own = std::nullopt,
                   const Shown& shown = {}) {
  const Outcome outcome = settle(kit, journal, status, report, log, &install_new_updater);
  const bool done = outcome.result == OutcomeResult::done;
  // The release that a fetch staged is the installed one now.
  if (done) install_fetched_manifest(kit);
  const std::string code = own ? std::to_string(own->code) : failure_argument(outcome);
  // An updater that ended with 0 and whose update went forward has started
  // the new version: one that is not finished yet is the recovery's, which
  // that version's own start asks for, never a second instance's.
  const bool started_by_updater = status == 0 && journal.state == JournalState::completing;
  if (!done && !started_by_updater) restart_application(kit.install_dir, app_name, code, log);
  if (shown.view == nullptr) return;
  shown.view->finished(
      done, done ? EndShown{} : end_shown(update_end(kit.install_dir, outcome, shown, own), reported(shown)));
}

// Nothing was changed, and the updater does not run: the reason in the log
// and the outcome file, and the application back with its code. The room
// taken for the update's end is given back unless it may be another
// watcher's (`rooms_ours` false: this one does not hold the lock).
int refuse(const KitPaths& kit, std::u16string_view app_name, const std::string& why, DWORD code, HANDLE log,
           bool rooms_ours = true) {
  const Path& install_dir = kit.install_dir;
  append_line(log, why);
  Outcome outcome;
  outcome.result = OutcomeResult::rolled_back;
  outcome.problem_code = code;
  if (Status written = write_outcome(kit, outcome); !written.ok()) {
    append_line(log, "could not write the outcome: " + render_display(written.error()));
  }
  if (rooms_ours) release_rooms(kit);
  restart_application(install_dir, app_name, std::to_string(code), log);
  return 1;
}

// The recovery of an update left by a watcher that was stopped, waiting
// while the updater it started still runs. Without a journal there is
// nothing to wait for: what a stopped keep step left is cleared when it
// can be.
Result<std::optional<Outcome>> recover_waiting(const KitPaths& kit, HANDLE log) {
  constexpr int kTries = periods::tries(periods::kEarlierUpdaterMs, periods::kEarlierUpdaterPauseMs);
  for (int attempt = 1;; ++attempt) {
    auto recovered = recover(kit, log, &install_new_updater);
    if (recovered.ok() || error_code(recovered.error()) != ERROR_BUSY || attempt == kTries) return recovered;
    // Without a journal there is nothing to wait for.
    if (auto journal = read_journal(kit); journal.ok() && !journal->has_value()) {
      return std::optional<Outcome>();
    }
    if (attempt == 1) append_line(log, "waiting for the updater of an earlier update to end");
    Sleep(periods::kEarlierUpdaterPauseMs);
  }
}

// The updater as the plain hand-over starts it, with the log.
Result<UniqueHandle> start_updater_logging_to(const Path& install_dir, std::u16string_view app_name, HANDLE log) {
  auto start = updater_start(install_dir, app_name);
  if (!start.ok()) return start.error();
  start->log = log;
  return start_process(*start);
}

}  // namespace

DWORD stop_status(WaitEnd why) { return why == WaitEnd::cancelled ? ERROR_CANCELLED : ERROR_TIMEOUT; }

std::string render_exit_status(DWORD status) {
  if (status < 0x80000000u) return std::to_string(status);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

namespace {

// The watcher of a recovery: once the application that asked for it has
// ended, the update it left finished, and the application back.
int run_recovery(const KitPaths& kit, std::u16string_view app_name, HANDLE log, HANDLE caller) {
  const Path& install_dir = kit.install_dir;
  if (WaitForSingleObject(caller, INFINITE) == WAIT_FAILED) {
    append_line(log, "could not wait for the application to end: " + render_display(Error::os(GetLastError())));
  }
  auto lock = take_install_lock(kit);
  if (!lock.ok()) {
    // Another watcher runs, and finishes the update itself.
    append_line(log, "could not take the install lock of " + utf8(install_dir) + ": " + render_display(lock.error()) +
                         " (nothing started)");
    return 1;
  }
  auto recovered = recover_waiting(kit, log);
  if (!recovered.ok()) {
    append_line(
        log, "could not finish the earlier update in " + utf8(install_dir) + ": " + render_display(recovered.error()));
    restart_application(install_dir, app_name, std::to_string(error_code(recovered.error())), log);
    return 1;
  }
  if (*recovered && (*recovered)->result != OutcomeResult::done) {
    // The first cause when a watcher learned it, else 995.
    restart_application(install_dir, app_name, failure_argument(**recovered), log);
  } else {
    start_application(install_dir, app_name, {}, log);
  }
  return 0;
}

int watch_updater(const KitPaths& kit, std::u16string_view app_name, HANDLE log, const WatchSettings& settings,
                  Journal& journal_kept, UniqueHandle updater_process, LogReader* log_reader, Shown& shown);
int watch_handed_over(const KitPaths& kit, std::u16string_view app_name, HANDLE log, const WatchSettings& settings);
int watch_prepared(const KitPaths& kit, std::u16string_view app_name, HANDLE log, const WatchSettings& settings);

}  // namespace

int run_watcher(const Path& install_dir, std::u16string_view app_name, HANDLE log, HANDLE caller,
                const WatchSettings& settings) {
  auto paths = kit_paths(install_dir);
  if (!paths.ok()) {
    append_line(log, "could not take the install lock of " + utf8(install_dir) + ": " + render_display(paths.error()) +
                         " (nothing started)");
    return 1;
  }
  const KitPaths& kit = *paths;
  if (caller != nullptr) return run_recovery(kit, app_name, log, caller);
  if (settings.hand_off) return watch_handed_over(kit, app_name, log, settings);
  if (settings.prepared) return watch_prepared(kit, app_name, log, settings);
  // The lock for the watcher's whole life: one watched update at a time.
  auto lock = take_install_lock(kit);
  if (!lock.ok()) {
    append_line(log, error_code(lock.error()) == ERROR_BUSY
                         ? "another watched update of " + utf8(install_dir) + " runs: nothing started"
                         : "could not take the install lock of " + utf8(install_dir) + ": " +
                               render_display(lock.error()) + " (nothing started)");
    return 1;
  }
  // An update that a stopped watcher left is finished first.
  auto recovered = recover_waiting(kit, log);
  if (!recovered.ok()) {
    append_line(log, "could not finish the earlier update in " + utf8(install_dir) + ": " +
                         render_display(recovered.error()) + " (nothing started)");
    return 1;
  }
  if (*recovered && (*recovered)->result == OutcomeResult::incomplete) {
    restart_application(install_dir, app_name, failure_argument(**recovered), log);
    return 1;
  }
  // Before anything starts (again, after an earlier update's recovery).
  if (Status begun = begin_outcome(kit); !begun.ok()) {
    return refuse(kit, app_name,
                  "could not write the outcome in " + utf8(install_dir) + ": " + render_display(begun.error()),
                  error_code(begun.error()), log);
  }
  if (auto problem = find_staging_problem(kit, app_name)) {
    return refuse(kit, app_name, "cannot hand over: " + utf8(problem->line), problem->code, log);
  }
  auto journal = keep_old_version(kit);
  if (!journal.ok()) {
    return refuse(kit, app_name,
                  "could not keep the old version in " + utf8(install_dir) + ": " + render_display(journal.error()),
                  error_code(journal.error()), log);
  }

  // What the log held before the updater starts is not the updater's.
  // Without a reader the watcher still waits for the updater and reports
  // its end.
  auto reader = LogReader::at_end(log);
  if (!reader.ok()) append_line(log, "could not read the log: " + render_display(reader.error()));

  WatchView* view = settings.view;
  Shown shown{view, &install_dir};
  if (view != nullptr) view->started(journal->entries.size());
  auto updater = start_updater_logging_to(install_dir, app_name, log);
  if (!updater.ok()) {
    append_line(log, "could not start the updater in " + utf8(install_dir) + ": " + render_display(updater.error()));
    settle_update(kit, app_name, *journal, error_code(updater.error()), {}, log,
                  OwnFailure{"start the updater", error_code(updater.error())}, shown);
    return 1;
  }
  return watch_updater(kit, app_name, log, settings, *journal, std::move(updater.value()),
                       reader.ok() ? &reader.value() : nullptr, shown);
}

namespace {

int watch_updater(const KitPaths& kit, std::u16string_view app_name, HANDLE log, const WatchSettings& settings,
                  Journal& journal_kept, UniqueHandle updater_process, LogReader* log_reader, Shown& shown) {
  const Path& install_dir = kit.install_dir;
  WatchView* view = settings.view;
  Journal* journal = &journal_kept;
  UniqueHandle* updater = &updater_process;
  WaitLimits limits;
  if (settings.request.give_up_after_seconds != kNoTimeLimit) {
    limits.give_up_at = GetTickCount64() + ULONGLONG{settings.request.give_up_after_seconds} * 1000;
  }
  shown.give_up_after_seconds = settings.request.give_up_after_seconds;
  UpdaterReport report;
  auto waited = follow(updater->get(), log_reader, log, report, limits, shown);
  std::optional<std::pair<std::string_view, Error>> lost;  // what failed, and why
  if (!waited.ok()) {
    lost.emplace("wait for the updater", waited.error());
  } else if (*waited == WaitEnd::timed_out && judge(install_dir, *journal).all_new &&
             WaitForSingleObject(updater->get(), periods::kFinishingMs) == WAIT_OBJECT_0) {
    // Past its last rename at the limit: it may be starting the
    // application, which a rollback would pull from under it. It ended on
    // its own.
  } else if (*waited != WaitEnd::ended) {
    append_line(log, stop_line(*waited, settings));
    if (Status ended = end_updater(updater->get(), stop_status(*waited)); !ended.ok()) {
      lost.emplace("end the updater", ended.error());
    } else {
      shown.stop = *waited == WaitEnd::cancelled ? UpdateEnd::Cause::cancelled : UpdateEnd::Cause::timed_out;
    }
  }
  if (lost) {
    // The updater may still run: the journal stays for a recovery.
    append_line(log, "could not " + std::string(lost->first) + ": " + render_display(lost->second));
    const DWORD code = error_code(lost->second);
    restart_application(install_dir, app_name, std::to_string(code), log);
    if (view != nullptr) {
      Outcome unfinished;
      unfinished.result = OutcomeResult::incomplete;
      view->finished(
          false, end_shown(update_end(install_dir, unfinished, shown, OwnFailure{lost->first, code}), reported(shown)));
    }
    return 1;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(updater->get(), &code)) {
    const Error error = Error::os(GetLastError());
    append_line(log, "could not read the updater's exit status: " + render_display(error));
    settle_update(kit, app_name, *journal, std::nullopt, report, log,
                  OwnFailure{"read the updater's exit status", error_code(error)}, shown);
    return 1;
  }
  updater->reset();
  if (view != nullptr) {
    if (code == 0) view->progress(shown.replacing);
    view->updater_ended();
  }
  append_line(log, "updater exit status: " + render_exit_status(code));
  settle_update(kit, app_name, *journal, code, report, log, std::nullopt, shown);
  return 0;
}

// The watcher of an updater that the hand-over started: it waits at its
// first target, held by `hand_off.held`, while the old version is kept.
int watch_handed_over(const KitPaths& kit, std::u16string_view app_name, HANDLE log, const WatchSettings& settings) {
  const Path& install_dir = kit.install_dir;
  const UpdaterHandOff& hand_off = *settings.hand_off;
  UniqueHandle updater(hand_off.updater);
  UniqueHandle held(hand_off.held);
  UniqueHandle job(hand_off.job);
  UniqueHandle lock(hand_off.lock);
  // Until the job lets it go, the updater ends with this process: it has
  // changed nothing yet, and the application is not started twice.
  auto end_held = [&](DWORD code) {
    if (Status ended = end_updater(updater.get(), code); !ended.ok()) {
      append_line(log, "could not end the updater: " + render_display(ended.error()));
      return false;
    }
    return true;
  };
  if (!holds_install_lock(kit, lock.get())) {
    (void)end_held(ERROR_INVALID_HANDLE);
    return refuse(kit, app_name,
                  "the hand-over's install lock of " + utf8(install_dir) + " is not held (nothing changed)",
                  ERROR_INVALID_HANDLE, log, false);
  }
  auto journal = keep_old_version(kit);
  if (!journal.ok()) {
    const DWORD code = error_code(journal.error());
    // A kept link of the held target cannot be deleted while it is held,
    // and the target is let go only once the updater has ended: without a
    // journal every kept file is garbage.
    if (end_held(code)) {
      held.reset();
      delete_files_in(kit.kept);
    }
    return refuse(kit, app_name,
                  "could not keep the old version in " + utf8(install_dir) + ": " + render_display(journal.error()),
                  code, log);
  }
  auto reader = LogReader::at(log, hand_off.log_at);
  if (!reader.ok()) append_line(log, "could not read the log: " + render_display(reader.error()));
  // From here on a stopped watcher leaves a journal that a recovery
  // finishes: the updater may run on without it.
  if (!SetInformationJobObject(job.get(), JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK)) {
    append_line(log, "could not let the updater outlive the watcher: " + render_display(Error::os(GetLastError())));
  }
  held.reset();
  Shown shown{settings.view, &install_dir};
  if (settings.view != nullptr) settings.view->started(journal->entries.size());
  return watch_updater(kit, app_name, log, settings, *journal, std::move(updater),
                       reader.ok() ? &reader.value() : nullptr, shown);
}

// What ends the wait of a prepared update: the hand-over, a cancel, the
// preparer's end (or a wait that failed).
enum class PreparedEnd { go, cancelled, preparer_ended, updater_ended, failed };

PreparedEnd wait_for_hand_over(const PreparedHandOff& p, HANDLE updater) {
  // The hand-over first: a preparer that hands over and ends at once has
  // handed over. An updater that ended while suspended (killed) could
  // install nothing: the update is undone at once, so that the hand-over
  // that follows does the whole work again.
  const HANDLE waits[] = {p.go, p.cancel, p.preparer, updater};
  switch (WaitForMultipleObjects(4, waits, INFINITE)) {
    case WAIT_OBJECT_0:
      return PreparedEnd::go;
    case WAIT_OBJECT_0 + 1:
      return PreparedEnd::cancelled;
    case WAIT_OBJECT_0 + 2:
      return PreparedEnd::preparer_ended;
    case WAIT_OBJECT_0 + 3:
      return PreparedEnd::updater_ended;
    default:
      return PreparedEnd::failed;
  }
}

// The watcher of a prepared update: its updater waits suspended while the
// old version is kept and until the hand-over lets it go.
int watch_prepared(const KitPaths& kit, std::u16string_view app_name, HANDLE log, const WatchSettings& settings) {
  const Path& install_dir = kit.install_dir;
  const PreparedHandOff& p = *settings.prepared;
  UniqueHandle updater(p.updater);
  UniqueHandle thread(p.thread);
  UniqueHandle job(p.job);
  UniqueHandle lock(p.lock);
  UniqueHandle preparer(p.preparer);
  UniqueHandle ready(p.ready);
  UniqueHandle go(p.go);
  UniqueHandle cancel(p.cancel);
  // The application runs: a failure before the hand-over starts nothing,
  // leaves no outcome and is the prepare's code.
  auto not_prepared = [&](const std::string& why, DWORD code) {
    if (Status ended = end_updater(updater.get(), code); !ended.ok()) {
      append_line(log, "could not end the updater: " + render_display(ended.error()));
    }
    append_line(log, why + " (nothing prepared)");
    release_rooms(kit);
    return static_cast<int>(code);
  };
  if (!holds_install_lock(kit, lock.get())) {
    return not_prepared("the prepare's install lock of " + utf8(install_dir) + " is not held", ERROR_INVALID_HANDLE);
  }
  auto journal = keep_old_version(kit);
  if (!journal.ok()) {
    return not_prepared(
        "could not keep the old version in " + utf8(install_dir) + ": " + render_display(journal.error()),
        error_code(journal.error()));
  }
  if (!SetEvent(ready.get())) {
    const DWORD code = GetLastError();
    (void)undo_keep(kit, *journal, log, false);
    return not_prepared("could not tell the prepare that the update is ready", code);
  }
  ready.reset();
  const PreparedEnd end = wait_for_hand_over(p, updater.get());
  // From here on no call sees a prepared update: only the lock.
  go.reset();
  cancel.reset();
  if (end != PreparedEnd::go) {
    append_line(log, end == PreparedEnd::cancelled        ? "the prepared update was cancelled"
                     : end == PreparedEnd::preparer_ended ? "the process that prepared the update ended without "
                                                            "handing over"
                     : end == PreparedEnd::updater_ended
                         ? "the prepared update's updater ended before the hand-over"
                         : "could not wait for the hand-over: " + render_display(Error::os(GetLastError())));
    if (Status ended = end_updater(updater.get(), ERROR_CANCELLED); !ended.ok()) {
      // It may still run: the journal stays for a recovery.
      append_line(log, "could not end the updater: " + render_display(ended.error()));
      return 1;
    }
    (void)undo_keep(kit, *journal, log, end != PreparedEnd::cancelled);
    return 0;
  }
  auto reader = LogReader::at(log, p.log_at);
  if (!reader.ok()) append_line(log, "could not read the log: " + render_display(reader.error()));
  // From here on a stopped watcher leaves a journal that a recovery
  // finishes: the updater may run on without it.
  if (!SetInformationJobObject(job.get(), JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK)) {
    append_line(log, "could not let the updater outlive the watcher: " + render_display(Error::os(GetLastError())));
  }
  Shown shown{settings.view, &install_dir};
  if (settings.view != nullptr) settings.view->started(journal->entries.size());
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const Error error = Error::os(GetLastError());
    append_line(log, "could not start the updater in " + utf8(install_dir) + ": " + render_display(error));
    (void)end_updater(updater.get(), error_code(error));
    settle_update(kit, app_name, *journal, error_code(error), {}, log, std::nullopt, shown);
    return 1;
  }
  thread.reset();
  return watch_updater(kit, app_name, log, settings, *journal, std::move(updater),
                       reader.ok() ? &reader.value() : nullptr, shown);
}

}  // namespace

namespace kit {

DWORD watch(const WatcherCall& call, HANDLE log, WatchView* view) {
  auto dir = install_directory(call.install_dir.c_str());
  if (!dir.ok()) return error_code(dir.error());
  auto app = application_name(call.app_name.c_str());
  if (!app.ok()) return error_code(app.error());
  if (log == nullptr || log == INVALID_HANDLE_VALUE || GetFileType(log) != FILE_TYPE_DISK) return ERROR_INVALID_HANDLE;
  const WatchSettings settings{call.request, view, call.hand_off, call.prepared};
  return static_cast<DWORD>(run_watcher(*dir, *app, log, call.caller, settings));
}

}  // namespace kit
