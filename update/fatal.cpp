#include "update/fatal.h"

#include <cstddef>
#include <string>
#include <vector>

#include "update/errors.h"
#include "update/streams.h"
#include "update/text.h"

namespace {

enum class TraceSetting : std::uint8_t { Unread, Note, Short, Full };

TraceSetting g_trace_setting = TraceSetting::Unread;
bool g_note_shown = false;
int g_stops_in_progress = 0;

constexpr char16_t kTraceVariable[] = u"UPDATE_BACKTRACE";

TraceSetting read_trace_setting() {
  char16_t value[8] = {};
  win::SetLastError(0);
  const win::DWORD length = win::GetEnvironmentVariableW(kTraceVariable, value, 8);
  if (length == 0) return win::GetLastError() == 0 ? TraceSetting::Short : TraceSetting::Note;
  if (length >= 8) return TraceSetting::Short;  // too long to be one of the named values
  const std::u16string_view text(value, length);
  if (text == u"0") return TraceSetting::Note;
  if (text == u"full") return TraceSetting::Full;
  return TraceSetting::Short;
}

TraceSetting trace_setting() {
  if (g_trace_setting == TraceSetting::Unread) g_trace_setting = read_trace_setting();
  return g_trace_setting;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when the symbol names the function `name`, written plainly
// ("fatal_stop(...)", "(anonymous namespace)::printing_failed") or mangled
// ("_Z10fatal_stop...", "_ZN12_GLOBAL__N_115printing_failed...").
bool names_function(std::string_view symbol, std::string_view name) {
  const std::string mangled = decimal(static_cast<long long>(name.size())) + std::string(name);
  if (symbol.substr(0, 2) == "_Z") {
    for (std::size_t at = symbol.find(mangled); at != std::string_view::npos; at = symbol.find(mangled, at + 1)) {
      // A digit before it would make it the tail of a longer name, except
      // for the one that ends the anonymous namespace's name.
      const std::string_view before = symbol.substr(0, at);
      const bool after_digit = !before.empty() && before.back() >= '0' && before.back() <= '9';
      if (!after_digit || before.ends_with("_GLOBAL__N_1")) return true;
    }
    return false;
  }
  for (std::size_t at = symbol.find(name); at != std::string_view::npos; at = symbol.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    const bool starts = at == 0 || !is_identifier_char(symbol[at - 1]);
    const bool ends = end == symbol.size() || !is_identifier_char(symbol[end]);
    if (starts && ends) return true;
  }
  return false;
}

bool is_stop_machinery(std::string_view symbol) {
  return names_function(symbol, "fatal_stop") || names_function(symbol, "expect") ||
         names_function(symbol, "printing_failed");
}

// main and what calls it; the start-up names count too, for a trace whose
// own frames have no names.
bool is_runtime_start(std::string_view symbol) {
  for (const std::string_view name :
       {"main", "wmain", "__tmainCRTStartup", "mainCRTStartup", "BaseThreadInitThunk", "RtlUserThreadStart"}) {
    if (names_function(symbol, name)) return true;
  }
  return false;
}

// The frames of the program's own code: those outside the innermost run of
// the stop machinery and inside main.
std::vector<win::StackFrame> short_frames(std::vector<win::StackFrame> frames) {
  std::size_t last = frames.size();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (is_runtime_start(frames[i].function)) {
      last = i;
      break;
    }
  }
  std::size_t first = 0;
  for (std::size_t i = 0; i < last; ++i) {
    if (is_stop_machinery(frames[i].function)) first = i + 1;
  }
  return std::vector<win::StackFrame>(frames.begin() + static_cast<std::ptrdiff_t>(first),
                                      frames.begin() + static_cast<std::ptrdiff_t>(last));
}

void write_frames(const std::vector<win::StackFrame>& frames) {
  write_stderr_ignoring_errors("stack backtrace:\n");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const win::StackFrame& frame = frames[i];
    std::string entry = decimal(static_cast<long long>(i));
    entry.insert(0, entry.size() < 4 ? 4 - entry.size() : 0, ' ');
    entry += ": ";
    entry += frame.function.empty() ? "<unknown>" : frame.function;
    entry += '\n';
    if (!frame.file.empty()) {
      entry += "             at ";
      entry += frame.file;
      if (frame.line != 0) {
        entry += ':';
        entry += decimal(frame.line);
      }
      entry += '\n';
    }
    write_stderr_ignoring_errors(entry);
  }
}

void write_report_end() {
  switch (trace_setting()) {
    case TraceSetting::Unread:
    case TraceSetting::Note:
      if (!g_note_shown) write_stderr_ignoring_errors("note: set UPDATE_BACKTRACE=1 to show a stack trace\n");
      break;
    case TraceSetting::Short:
      write_frames(short_frames(win::capture_stack_trace()));
      write_stderr_ignoring_errors(
          "note: some details are omitted; set UPDATE_BACKTRACE=full for a verbose stack trace\n");
      break;
    case TraceSetting::Full:
      write_frames(win::capture_stack_trace());
      break;
  }
  g_note_shown = true;
}

}  // namespace

void fatal_stop(std::string_view message, SourceLocation where) {
  if (++g_stops_in_progress > 1) {
    win::runtime_abort("thread 'main' stopped again while reporting a fatal stop; aborting\n");
  }
  std::string header = "thread 'main' stopped at ";
  header += where.file;
  header += ':';
  header += decimal(where.line);
  header += ':';
  header += decimal(where.column);
  header += ":\n";
  write_stderr_ignoring_errors(header);
  std::string line(message);
  line += '\n';
  write_stderr_ignoring_errors(line);
  write_report_end();
  --g_stops_in_progress;

  flush_stdout_ignoring_errors();
  make_stdout_unbuffered();
  win::crt_exit(101);
}

void fatal_stop(std::string_view message, const Error& error, SourceLocation where) {
  std::string full(message);
  full += ": ";
  full += render_detailed(error);
  fatal_stop(full, where);
}

void reset_fatal_state() {
  g_trace_setting = TraceSetting::Unread;
  g_note_shown = false;
  g_stops_in_progress = 0;
}
