// The lines of a hand-over's log: each one appended whole by its writer,
// and the new ones read back by the watcher through a handle of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/platform/platform.h"
#include "core/handles.h"
#include "core/vocabulary.h"

// Appends one whole line (a line feed is added) in one write to a handle
// opened for appending only: the system puts each write at the end of the
// file as one piece, so lines of several writers never tear each other.
// False when the write fails or writes less.
bool append_line(win::HANDLE log, std::string_view line);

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
