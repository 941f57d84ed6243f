#include "client/watch/watch.h"

#include <cstdio>
#include <utility>

#include "client/base/arguments.h"
#include "client/base/periods.h"
#include "client/check/check.h"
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
  bool cancelled = false;     // the updater was ended for the user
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

// Judges and settles the update once the updater has ended, and brings the
// application back unless the update is done (the updater has started it
// then); `argument` replaces the one the outcome gives.
// A view is told how it ended.
void settle_update(const KitPaths& kit, std::u16string_view app_name, Journal& journal, std::optional<DWORD> status,
                   const UpdaterReport& report, HANDLE log, const std::optional<std::string>& argument = std::nullopt,
                   const Shown& shown = {}) {
  const Outcome outcome = settle(kit, journal, status, report, log, &install_new_updater);
  const bool done = outcome.result == OutcomeResult::done;
  const std::string code = argument.value_or(failure_argument(outcome));
  // An updater that ended with 0 and whose update went forward has started
  // the new version: one that is not finished yet is the recovery's, which
  // that version's own start asks for, never a second instance's.
  const bool started_by_updater = status == 0 && journal.state == JournalState::completing;
  if (!done && !started_by_updater) restart_application(kit.install_dir, app_name, code, log);
  if (shown.view == nullptr) return;
  const FailedEnd end = outcome.result != OutcomeResult::rolled_back ? FailedEnd::unfinished
                        : shown.cancelled                            ? FailedEnd::cancelled
                                                                     : FailedEnd::rolled_back;
  shown.view->finished(done, done ? std::u16string() : outcome_text(end, code));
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
    settle_update(kit, app_name, *journal, error_code(updater.error()), {}, log, std::nullopt, shown);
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
  UpdaterReport report;
  auto waited = follow(updater->get(), log_reader, log, report, limits, shown);
  std::optional<std::pair<std::string, Error>> lost;  // what failed, and why
  if (!waited.ok()) {
    lost.emplace("could not wait for the updater: ", waited.error());
  } else if (*waited == WaitEnd::timed_out && judge(install_dir, *journal).all_new &&
             WaitForSingleObject(updater->get(), periods::kFinishingMs) == WAIT_OBJECT_0) {
    // Past its last rename at the limit: it may be starting the
    // application, which a rollback would pull from under it. It ended on
    // its own.
  } else if (*waited != WaitEnd::ended) {
    append_line(log, stop_line(*waited, settings));
    if (Status ended = end_updater(updater->get(), stop_status(*waited)); !ended.ok()) {
      lost.emplace("could not end the updater: ", ended.error());
    } else {
      shown.cancelled = *waited == WaitEnd::cancelled;
    }
  }
  if (lost) {
    // The updater may still run: the journal stays for a recovery.
    append_line(log, lost->first + render_display(lost->second));
    const std::string code = std::to_string(error_code(lost->second));
    restart_application(install_dir, app_name, code, log);
    if (view != nullptr) view->finished(false, outcome_text(FailedEnd::unfinished, code));
    return 1;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(updater->get(), &code)) {
    const Error error = Error::os(GetLastError());
    append_line(log, "could not read the updater's exit status: " + render_display(error));
    settle_update(kit, app_name, *journal, std::nullopt, report, log, std::to_string(error_code(error)), shown);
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

}  // namespace

namespace kit {

DWORD watch(const WatcherCall& call, HANDLE log, WatchView* view) {
  auto dir = install_directory(call.install_dir.c_str());
  if (!dir.ok()) return error_code(dir.error());
  auto app = application_name(call.app_name.c_str());
  if (!app.ok()) return error_code(app.error());
  if (log == nullptr || log == INVALID_HANDLE_VALUE || GetFileType(log) != FILE_TYPE_DISK) return ERROR_INVALID_HANDLE;
  const WatchSettings settings{call.request, view, call.hand_off};
  return static_cast<DWORD>(run_watcher(*dir, *app, log, call.caller, settings));
}

}  // namespace kit
