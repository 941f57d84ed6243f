// The watched hand-over: the kit's command, copied into the install
// directory under a name of its own, starts the updater, follows its log,
// reports what it waits for and how it ended, installs a new updater once
// the old one has ended, and brings the application back after a failure.
// Its entry is kit::watch (client/api/kit.h, in client/watch/watch.cpp), which checks
// the watcher's arguments; the side that starts a watcher and copies the
// command for it is client/hand_over/watched_hand_over.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/platform/platform.h"
#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

class WatchView;

// How the updater's exit status is written in the log and in the
// application's --update-failed=N: decimal, an exception code (0x80000000
// and above) as 0x%08X.
std::string render_exit_status(win::DWORD status);

// The target of a line "Replacing {staged} with {target}" (without its line
// feed), or nullopt for any other line. The staged file is the target's
// directory and "_new_" + its name, which tells where " with " splits the
// line even when the paths hold " with " themselves.
std::optional<std::string> replaced_target(std::string_view line);

// The complete lines that a log gains, read through a handle of its own
// (with a position of its own: the writers' appends do not move it). A line
// longer than kMaxLogLine bytes is passed over whole, so that what the
// reader holds stays bounded however the log grows.
class LogReader {
 public:
  // Long enough for the updater's longest line: "Replacing {staged} with
  // {target}" with two paths of 32,767 units of up to 3 bytes each.
  static constexpr std::size_t kMaxLogLine = 256 * 1024;

  // A reader of `file` from its position; with `mid_line`, what comes up to
  // the first line feed is the end of a line begun before it and is passed
  // over.
  explicit LogReader(UniqueFile file, bool mid_line = false) : file_(std::move(file)), skipping_(mid_line) {}

  // A reader of the log that `log` (open for appending) writes to, from
  // where it ends now: what the log held before is not read. The error of
  // ReOpenFile or SetFilePointerEx.
  static Result<LogReader> at_end(win::HANDLE log);
  // A reader of that log from `offset` on, a place where a line begins.
  static Result<LogReader> at(win::HANDLE log, std::int64_t offset);

  // Reads what is new and calls `line` for each complete line (without its
  // line feed); a line not yet ended waits for its end. False when reading
  // fails.
  template <class Line>
  bool read_lines(Line&& line) {
    char buffer[kPiece];
    for (;;) {
      win::DWORD read = 0;
      if (!win::ReadFile(file_.get(), buffer, sizeof buffer, &read)) return false;
      if (read == 0) return true;
      split(std::string_view(buffer, read), line);
    }
  }

  // The bytes of the unfinished line it holds.
  std::size_t held() const { return pending_.size(); }

 private:
  static constexpr std::size_t kPiece = 4096;

  template <class Line>
  void split(std::string_view data, Line& line) {
    for (std::size_t end; (end = data.find('\n')) != std::string_view::npos; data.remove_prefix(end + 1)) {
      if (!skipping_ && pending_.size() + end <= kMaxLogLine) {
        pending_.append(data.substr(0, end));
        line(std::string_view(pending_));
      }
      pending_.clear();
      skipping_ = false;
    }
    if (skipping_) return;
    if (pending_.size() + data.size() > kMaxLogLine) {
      pending_.clear();
      skipping_ = true;
      return;
    }
    pending_.append(data);
  }

  UniqueFile file_;
  std::string pending_;
  bool skipping_;
};

// Why the watcher's wait for the updater ended: the updater ended by
// itself, or the watcher ended it, at its time limit or because someone
// asked it to stop (the progress window's Cancel).
enum class WaitEnd { ended, timed_out, cancelled };

// The exit status the watcher gives an updater that it ends, which the
// application's --update-failed=N then names: ERROR_TIMEOUT (1460) at the
// time limit, ERROR_CANCELLED (1223) when a stop was asked for.
win::DWORD stop_status(WaitEnd why);

// What may end the wait for the updater before it ends by itself. Both are
// looked at each time the watcher looks at the updater (every 200 ms).
struct WaitLimits {
  // The GetTickCount64() value from which on the watcher gives up; none:
  // no limit.
  std::optional<win::ULONGLONG> give_up_at;
  // Asked each time; true ends the wait as cancelled. Null: nobody asks.
  bool (*stop_requested)(void* context) = nullptr;
  void* context = nullptr;
};

// The watcher's options from its command line.
// What a watched hand-over that started the updater itself hands its
// watcher (handles the watcher inherited): the install lock; the first
// target the updater meets, held without write sharing so that the updater
// waits at it and changes nothing; the job that ends the updater with the
// last of its handles (so with the hand-over's and the watcher's ends); the
// updater's process; and where the log ended before the updater started.
struct UpdaterHandOff {
  win::HANDLE lock = nullptr;
  win::HANDLE held = nullptr;
  win::HANDLE job = nullptr;
  win::HANDLE updater = nullptr;
  std::int64_t log_at = 0;
};

struct WatchSettings {
  std::uint32_t give_up_after_seconds = 0;  // 0: no limit
  // The title of the progress window; none: no window.
  std::optional<Path> window_title;
  // The window the command opened for that title, which the watcher tells
  // what happens (not owned); null: none.
  WatchView* view = nullptr;
  // The updater that the hand-over started, waiting at its first target;
  // none: the watcher starts it once the old version is kept.
  std::optional<UpdaterHandOff> hand_off;
};

// Appends one whole line (a line feed is added) in one write to a handle
// opened for appending only: the system puts each write at the end of the
// file as one piece, so lines of several writers never tear each other.
bool append_line(win::HANDLE log, std::string_view line);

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
// 5 s more to end by itself before it is ended.
//
// With a hand-off (`settings.hand_off`) the updater runs already, held at
// its first target: the watcher keeps the old version under the lock it
// was given, lets the job no longer end the updater with the watcher, and
// lets go of the target; a failure before that ends the updater, which has
// changed nothing, and brings the application back with its code.
//
// With `caller` (a recovery's watcher: the handle of the process that asked
// for it) it waits for that process to end, takes the lock, finishes the
// update that a stopped watcher left, and starts the application: with
// --update-failed=995 (ERROR_OPERATION_ABORTED) when the update was rolled
// back or is still not finished, with no argument when it is done; with
// the code of the recovery's failure when it cannot finish (a journal that
// is not whole); nothing when another watcher holds the lock.
//
// With a view (`settings.view`, client/watch/watch_view.h) it tells the view how many files are
// staged, how many the updater has replaced, which one it waits for for a
// second or more and who holds that, and how the update ended; when the
// view's user cancels, it ends the updater (with ERROR_CANCELLED, 1223, as
// its status, "cancelled by the user: the updater was ended" in the log)
// while the updater has not renamed the file it is at, and the update is
// rolled back as after any failure.
int run_watcher(const Path& install_dir, std::u16string_view app_name, win::HANDLE log, win::HANDLE caller = nullptr,
                const WatchSettings& settings = {});
