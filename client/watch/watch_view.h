// What a watcher shows its user while the update runs: the command's
// window (client/window/progress_window.h), behind an interface of its own so that
// the watcher (a part of the library) never needs a window itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/holders.h"
#include "core/platform.h"

// The watcher calls these on its own thread, at most once a poll; the view
// keeps what it is told and shows it when and as it can.
class WatchView {
 public:
  virtual ~WatchView() = default;
  // The updater runs and is to replace `staged` files.
  virtual void started(std::size_t staged) = 0;
  // `replaced` of them are replaced (first called with 0 when the updater
  // announces its first file).
  virtual void progress(std::size_t replaced) = 0;
  // The updater waits for `file` (its name below the install directory),
  // which the processes of `holders` hold (a line, empty when nobody is
  // named); an empty `file`: it waits for nothing.
  virtual void waiting(const std::u16string& file, const std::u16string& holders) = 0;
  // Whether the user asked to stop the update (once true, true).
  virtual bool cancel_requested() = 0;
  // The updater's process has ended; the settling follows.
  virtual void updater_ended() = 0;
  // The update is over: the application runs (or could not be started).
  // Done: the view goes away; otherwise it shows `line` for a while first.
  virtual void finished(bool done, const std::u16string& line) = 0;
};

// The title of the window: "Updating {title}".
std::u16string window_title(std::u16string_view title);

// What the user can do about the holders: "Close "Notepad" (pid 1234) to go
// on", several joined with ", " ("Close "A" (pid 1), "B" (pid 2) to go
// on"), empty for none. Control characters in a name become '?'.
std::u16string holders_prompt(const std::vector<Holder>& holders);

// "Waiting for {file}" with the file's name below the install directory.
std::u16string waiting_text(std::u16string_view file);

// "{replaced} of {staged} files replaced".
std::u16string progress_text(std::size_t replaced, std::size_t staged);

// The line the view shows once an update did not end done: cancelled by
// the user, rolled back, or not finished; `code` is the --update-failed
// code the application got.
enum class FailedEnd { cancelled, rolled_back, unfinished };
std::u16string outcome_text(FailedEnd end, std::string_view code);
