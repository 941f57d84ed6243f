// The watched hand-over: the kit's command, copied out of the install
// directory, starts the updater, follows its log, reports what it waits for
// and how it ended, installs a new updater once the old one has ended, and
// brings the application back after a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// How the updater's exit status is written in the log and in the
// application's --update-failed=N: decimal, an exception code (0x80000000
// and above) as 0x%08X.
std::string render_exit_status(win::DWORD status);

// The target of a line "Replacing {staged} with {target}" (without its line
// feed), or nullopt for any other line. The staged file is the target's
// directory and "_new_" + its name, which tells where " with " splits the
// line even when the paths hold " with " themselves.
std::optional<std::string> replaced_target(std::string_view line);

// The complete lines that a log gains, read through a handle of its own.
class LogReader {
 public:
  explicit LogReader(UniqueFile file) : file_(std::move(file)) {}
  // Reads what is new and calls `line` for each complete line (without its
  // line feed); a line not yet ended waits for its end. False when reading
  // fails.
  template <class Line>
  bool read_lines(Line&& line) {
    if (!fill()) return false;
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      line(std::string_view(pending_).substr(start, end - start));
    }
    pending_.erase(0, start);
    return true;
  }

 private:
  bool fill();
  UniqueFile file_;
  std::string pending_;
};

// Appends one whole line (a line feed is added) in one write to a handle
// opened for appending only: the system puts each write at the end of the
// file as one piece, so lines of several writers never tear each other.
bool append_line(win::HANDLE log, std::string_view line);

// The watcher itself (update-stage.exe watch INSTALL_DIR APP LOG): the
// arguments as a watched hand-over checked them. Returns its exit status.
int run_watcher(const Path& install_dir, std::u16string_view app_name, const Path& log);
