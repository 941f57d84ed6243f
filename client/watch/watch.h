// The watcher: the kit's command, copied into the install directory under
// a name of its own, starts the updater (or takes over the one the
// hand-over started), follows its log, reports what it waits for and how
// it ended, installs a new updater once the old one has ended, and brings
// the application back after a failure. Its entry is kit::watch, which
// checks the watcher's arguments; the side that starts a watcher and
// copies the command for it is hand_over/watched_hand_over.h, and what it
// is told comes on its command line (hand_over/watcher_command.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/hand_over/watcher_command.h"
#include "client/platform/platform.h"
#include "core/vocabulary.h"

class WatchView;

// How the watcher's run is set: what the hand-over asked for, the view
// that shows it (the window that the command opened for the request's
// title; not owned, null: none), and the updater that the hand-over
// started (none: the watcher starts it once the old version is kept).
struct WatchSettings {
  WatchRequest request;
  WatchView* view = nullptr;
  std::optional<UpdaterHandOff> hand_off;
  // The updater that a prepare started, suspended until the hand-over
  // lets it go.
  std::optional<PreparedHandOff> prepared = std::nullopt;
};

// How the updater's exit status is written in the log and in the
// application's --update-failed=N: decimal, an exception code (0x80000000
// and above) as 0x%08X.
std::string render_exit_status(win::DWORD status);

// Why the watcher's wait for the updater ended: the updater ended by
// itself, or the watcher ended it, at its time limit or because someone
// asked it to stop (the progress window's Cancel).
enum class WaitEnd { ended, timed_out, cancelled };

// The exit status the watcher gives an updater that it ends, which the
// application's --update-failed=N then names: ERROR_TIMEOUT (1460) at the
// time limit, ERROR_CANCELLED (1223) when a stop was asked for.
win::DWORD stop_status(WaitEnd why);

// What may end the wait for the updater before it ends by itself. Both are
// looked at each time the watcher looks at the updater (every watch poll,
// base/periods.h).
struct WaitLimits {
  // The GetTickCount64() value from which on the watcher gives up; none:
  // no limit.
  std::optional<win::ULONGLONG> give_up_at;
  // Asked each time; true ends the wait as cancelled. Null: nobody asks.
  bool (*stop_requested)(void* context) = nullptr;
  void* context = nullptr;
};

// The watcher itself (update-stage.exe watch INSTALL_DIR APP, its standard
// output the log): the arguments as a watched hand-over checked them, and
// the log open for appending. It holds the install lock for its whole run
// (another watcher's: nothing started), finishes an update a stopped
// watcher left (client/transaction/transaction.h), checks and keeps the old version
// (a failure: the application back with its code, no updater), and after
// the updater settles the update: the whole new version, or the whole old
// one and the application back with --update-failed=N (995 for a status
// of 0 from a run that did not finish). Whenever it cannot learn the updater's exit
// status (the updater does not start, the wait or the status query fails)
// it says why in the log and starts the application with
// --update-failed={the Win32 code}. Returns its exit status: 0 once the
// updater's status is known, 1 otherwise.
//
// With a time limit (`settings`), an updater that still runs that long
// after its start is ended with ERROR_TIMEOUT as its status ("gave up on
// the updater after N s: ended it"), and the update settles as after any
// failed run: the whole old version back, the application started with
// --update-failed=1460. One that has installed every staged file by then
// is past its last rename and may be starting the application: it gets
// the finishing period (base/periods.h) to end by itself before it is
// ended.
//
// With a hand-off (`settings.hand_off`) the updater runs already, held at
// its first target: the watcher keeps the old version under the lock it
// was given, lets the job no longer end the updater with the watcher, and
// lets go of the target; a failure before that ends the updater, which has
// changed nothing, and brings the application back with its code.
//
// With a prepared update (`settings.prepared`) the updater runs already,
// suspended: the watcher keeps the old version under the lock it was given
// (a failure ends the updater and returns the code, with nothing started
// and no outcome: the application still runs), sets the ready event, and
// waits. When the hand-over sets "go" it lets the job no longer end the
// updater with it, lets the updater's thread go and watches it as after
// a hand-off (the view is told it started then). When "cancel" is set, or
// the preparing process ends first, it ends the updater, which has run
// nothing, and undoes the keep step (transaction/transaction.h): nothing is
// changed, nothing started, and after the preparer's end the outcome is
// not started.
//
// With `caller` (a recovery's watcher: the handle of the process that asked
// for it) it waits for that process to end, takes the lock, finishes the
// update that a stopped watcher left, and starts the application: with
// --update-failed=995 (ERROR_OPERATION_ABORTED) when the update was rolled
// back or is still not finished, with no argument when it is done; with
// the code of the recovery's failure when it cannot finish (a journal that
// is not whole); nothing when another watcher holds the lock.
//
// With a view (`settings.view`, watch/watch_view.h) it tells the view how
// many files are staged, how many the updater has replaced, which one it waits for for a
// second or more and who holds that, and how the update ended; when the
// view's user cancels, it ends the updater (with ERROR_CANCELLED, 1223, as
// its status, "cancelled by the user: the updater was ended" in the log)
// while the updater has not renamed the file it is at, and the update is
// rolled back as after any failure.
int run_watcher(const Path& install_dir, std::u16string_view app_name, win::HANDLE log, win::HANDLE caller = nullptr,
                const WatchSettings& settings = {});

namespace kit {

// The watcher that a watched hand-over starts (update-stage.exe watch, the
// call read from its command line), with `log` the log that the hand-over
// gave it (the command's standard output): its exit status, the code of a
// bad argument, or ERROR_INVALID_HANDLE when `log` is no file on disk
// (nothing is started then). With `view` (the window the command opened
// for the request's title) it tells the view what happens.
win::DWORD watch(const WatcherCall& call, win::HANDLE log, WatchView* view = nullptr);

}  // namespace kit
