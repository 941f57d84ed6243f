#include "update/fatal.h"

#include <atomic>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "update/platform.h"
#include "update/streams.h"
#include "core/text.h"

namespace {

enum class TraceSetting : std::uint8_t { Note, Short, Full };

// Process-wide, as the report is: the setting (read at the first report),
// whether the note has been shown, the stops whose report is being written,
// and the lock that keeps two reports from mixing.
std::optional<TraceSetting> g_trace_setting;
bool g_note_shown = false;
std::atomic<int> g_stops_in_progress{0};
win::SRWLOCK g_report_lock{};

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
  if (!g_trace_setting) g_trace_setting = read_trace_setting();
  return *g_trace_setting;
}

// --- Which frames a short trace shows -------------------------------------
//
// The trace printer names a frame in one of two ways: demangled
// ("fatal_stop(std::string_view, SourceLocation)", "(anonymous
// namespace)::printing_failed") or mangled ("_Z10fatal_stop...",
// "_ZN12_GLOBAL__N_115printing_failed..."). A function counts as named when
// its name appears as a whole identifier (demangled) or as a whole source
// name, its length in front (mangled).

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `test(at)` holds for some place where `needle` occurs in `text`.
template <class Test>
bool any_occurrence(std::string_view text, std::string_view needle, Test test) {
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if (test(at)) return true;
  }
  return false;
}

// "fatal_stop" in "fatal_stop(...)" and "x::fatal_stop", not in "fatal_stops".
bool holds_demangled_name(std::string_view symbol, std::string_view name) {
  return any_occurrence(symbol, name, [&](std::size_t at) {
    const std::size_t end = at + name.size();
    const bool starts = at == 0 || !is_identifier_char(symbol[at - 1]);
    const bool ends = end == symbol.size() || !is_identifier_char(symbol[end]);
    return starts && ends;
  });
}

// "10fatal_stop" in "_Z10fatal_stop...", not in "_Z110fatal_stop..." where
// it is the tail of a longer name. The anonymous namespace's own source name
// "_GLOBAL__N_1" ends in a digit, and a name right after it still counts.
bool holds_mangled_name(std::string_view symbol, std::string_view name) {
  const std::string source_name = decimal(static_cast<long long>(name.size())) + std::string(name);
  return any_occurrence(symbol, source_name, [&](std::size_t at) {
    const std::string_view before = symbol.substr(0, at);
    return before.empty() || !is_digit(before.back()) || before.ends_with("_GLOBAL__N_1");
  });
}

bool names_function(std::string_view symbol, std::string_view name) {
  return symbol.starts_with("_Z") ? holds_mangled_name(symbol, name) : holds_demangled_name(symbol, name);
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

// The frames of the program's own code, innermost first: main and its
// callers are cut, and so is the stop machinery with everything it called
// (the frames up to its outermost one before main).
std::vector<win::StackFrame> short_frames(const std::vector<win::StackFrame>& frames) {
  auto end = frames.begin();
  while (end != frames.end() && !is_runtime_start(end->function)) ++end;
  auto begin = end;
  while (begin != frames.begin() && !is_stop_machinery(std::prev(begin)->function)) --begin;
  return std::vector<win::StackFrame>(begin, end);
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

// The header line with the location, then the message.
void write_report_start(std::string_view message, SourceLocation where) {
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
}

// The note or the stack trace that the setting asks for.
void write_report_end() {
  switch (trace_setting()) {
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
  // A stop while a report is being written (from the report itself, or from
  // another thread) writes no second report.
  if (g_stops_in_progress.fetch_add(1) > 0) {
    win::runtime_abort("thread 'main' stopped again while reporting a fatal stop; aborting\n");
  }
  {
    const ExclusiveLock lock(g_report_lock);
    write_report_start(message, where);
    write_report_end();
  }
  g_stops_in_progress.fetch_sub(1);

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
  g_trace_setting.reset();
  g_note_shown = false;
  g_stops_in_progress = 0;
}
