// What a watcher shows its user while the update runs: the command's
// window (client/window/progress_window.h), behind an interface of its own so that
// the watcher (a part of the library) never needs a window itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/holders.h"
#include "core/platform.h"

struct EndShown;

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
  // Done: the view goes away; otherwise it shows `end` for a while first.
  virtual void finished(bool done, const EndShown& end) = 0;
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

// What the watcher knows of an update that did not end done, as values.
struct UpdateEnd {
  // Why it stopped: the updater failed (or did not start), the user
  // cancelled, or the time limit ended it.
  enum class Cause { failed, cancelled, timed_out };
  Cause cause = Cause::failed;
  // The whole old version is back; false: the update is not finished (the
  // journal stays, and the next start goes on with it).
  bool rolled_back = true;
  // What the update did when it stopped: "replace" a file (the updater),
  // "move" one (the kit, finishing or rolling back), "start the updater",
  // ... (the watcher's own steps); with
  // `file` (its name below the install directory, empty for none) and the
  // Win32 `code` of its failure (0: none) in the system's `words` for it.
  std::string_view doing = "replace";
  std::u16string file;
  win::DWORD code = 0;
  std::string words;
  // Who holds `file` now, where the Restart Manager names them; and whether
  // another process holds it open without letting it be deleted (a rename
  // over it is then denied).
  std::vector<Holder> holders;
  bool held = false;
  // The updater's exit status when no file and code tell more (a stop
  // before it finished: 0 or ERROR_OPERATION_ABORTED), nullopt when unknown.
  std::optional<win::DWORD> status;
  std::uint32_t give_up_after_seconds = 0;
};

// How the view shows that end: a headline ("Update failed", "Update
// cancelled", "Update stopped", "Update not finished"), a sentence or two of
// why and where the install stands ("data\core.dll is in use by "Notepad"
// (pid 1234). The old version is back."), never a bare code; and the files
// the progress bar shows as replaced: none once rolled back, `replaced`
// (the last the updater reported) while not finished.
struct EndShown {
  std::u16string headline;
  std::u16string detail;
  std::size_t replaced = 0;
  bool operator==(const EndShown&) const = default;
};
EndShown end_shown(const UpdateEnd& end, std::size_t replaced);
