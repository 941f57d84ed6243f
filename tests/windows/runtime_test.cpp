// How the runtime ends the program: a stack overflow, exhausted memory, a
// result read as what it does not hold, a fatal stop with each form of its
// report, and the stack trace, which takes dbghelp.dll from the system
// directory only and names the program's own functions where that dbghelp
// finds symbols it reads beside the executable.
//
// The failures are made by update_hooks.exe, update.exe built with test
// hooks (UPDATE_TEST_HOOK=overflow|oom|fatal|unreachable|misread at
// start); the trace of the shipped update.exe comes from a real fatal stop
// inside run_update.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/windows/harness.h"

namespace {

using harness::InstallDir;
using harness::RunOptions;
using harness::RunResult;

constexpr DWORD kStackOverflow = 0xC00000FD;
constexpr DWORD kFastFail = 0xC0000409;
constexpr DWORD kFatalStop = 101;

constexpr std::string_view kOverflowLine = "\nthread 'main' has overflowed its stack\n";
constexpr std::string_view kNote = "note: set UPDATE_BACKTRACE=1 to show a stack trace\n";
constexpr std::string_view kOmittedNote =
    "note: some details are omitted; set UPDATE_BACKTRACE=full for a verbose stack trace\n";
constexpr std::string_view kHookMessage = "deliberate fatal stop of a test hook\n";

std::wstring build_directory() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L"\\/"));
}

// Whether the system's dbghelp names the program's own frames, with file and
// line: it does from the clang build's update.pdb, which the executable names
// (on Windows as under Wine). The GCC build's DWARF in update.debug, kept for
// gdb, it does not read (Windows' dbghelp reads no DWARF, Wine's follows no
// .gnu_debuglink of a Windows module): that build's own frames read <unknown>
// on Windows and under Wine alike, and only system functions are named.
bool program_frames_named() { return harness::exists(harness::join(build_directory(), L"update.pdb")); }

// An install directory holding `program` from the build and the debug
// information file beside it ({stem}.debug or {stem}.pdb, whichever the
// build made), unless `with_symbols` is false.
class ProgramDir {
 public:
  explicit ProgramDir(const std::wstring& program, bool with_symbols = true) : dir_(no_updater()), program_(program) {
    ok_ = dir_.ok() && copy(program);
    const std::wstring stem = program.substr(0, program.find_last_of(L'.'));
    for (const std::wstring& symbols : {stem + L".debug", stem + L".pdb"}) {
      if (ok_ && with_symbols && harness::exists(harness::join(build_directory(), symbols))) ok_ = copy(symbols);
    }
  }

  bool ok() const { return ok_; }
  const InstallDir& dir() const { return dir_; }
  // Run in the install directory unless the options name another: dbghelp
  // also looks for symbols in the current directory, and the build
  // directory has them all.
  RunResult run(const std::wstring& arguments, RunOptions options) const {
    if (options.current_directory.empty()) options.current_directory = dir_.dir();
    return harness::run(dir_.path(program_), program_ + arguments, options);
  }

 private:
  static harness::InstallOptions no_updater() {
    harness::InstallOptions options;
    options.with_updater = false;
    return options;
  }
  bool copy(const std::wstring& name) const {
    return CopyFileW(harness::join(build_directory(), name).c_str(), dir_.path(name).c_str(), FALSE) != 0;
  }

  InstallDir dir_;
  std::wstring program_;
  bool ok_ = false;
};

// The environment of a run: the hook, and UPDATE_BACKTRACE set to a value or
// removed.
RunOptions environment(const wchar_t* hook, std::optional<std::wstring> backtrace) {
  RunOptions options;
  options.environment.push_back({L"UPDATE_TEST_HOOK", hook ? std::optional<std::wstring>(hook) : std::nullopt});
  options.environment.push_back({L"UPDATE_BACKTRACE", std::move(backtrace)});
  return options;
}

// The function names of the entries of a stack trace ("  12: name"), in order.
std::vector<std::string> frame_names(std::string_view trace) {
  std::vector<std::string> names;
  std::size_t expected_number = 0;
  for (std::size_t start = 0; start < trace.size();) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string_view::npos) end = trace.size();
    const std::string_view line = trace.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(": ");
    if (line.size() < 6 || line[0] != ' ' || colon == std::string_view::npos) continue;
    const std::string_view number = line.substr(0, colon);
    const std::size_t digits = number.find_first_not_of(' ');
    if (digits == std::string_view::npos) continue;
    if (number.substr(digits).find_first_not_of("0123456789") != std::string_view::npos) continue;
    EXPECT_EQ(std::stoul(std::string(number.substr(digits))), expected_number) << "frames are numbered from 0";
    ++expected_number;
    names.emplace_back(line.substr(colon + 2));
  }
  return names;
}

bool names_function(const std::vector<std::string>& names, std::string_view function) {
  for (const std::string& name : names) {
    const std::size_t at = name.find(function);
    if (at == std::string::npos) continue;
    const std::size_t end = at + function.size();
    const auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if ((at == 0 || !identifier(name[at - 1])) && (end == name.size() || !identifier(name[end]))) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " | ";
  return text;
}

// "thread 'main' stopped at update/{file}:{line}:{column}:\n": the length of
// the header when `report` starts with one for that file, 0 otherwise.
std::size_t header_length(std::string_view report, std::string_view file) {
  const std::string start = "thread 'main' stopped at update/" + std::string(file) + ":";
  if (report.substr(0, start.size()) != start) return 0;
  std::size_t at = start.size();
  for (int number = 0; number < 2; ++number) {
    const std::size_t digits = at;
    while (at < report.size() && report[at] >= '0' && report[at] <= '9') ++at;
    if (at == digits || at >= report.size() || report[at] != ':') return 0;
    ++at;
  }
  return at < report.size() && report[at] == '\n' ? at + 1 : 0;
}

// --- The ends of the runtime ----------------------------------------------

TEST(Runtime, StackOverflowPrintsItsLineAndEndsWithTheExceptionCode) {
  ProgramDir program(L"update_hooks.exe");
  ASSERT_TRUE(program.ok());
  if (harness::under_wine()) {
    // Wine may write a line of its own about the overflow (the GCC build's
    // does) to the Linux side's standard error, which is this log: said
    // beforehand, so that no reader of the log takes it for a failure.
    std::printf(
        "[ info     ] expected: Wine may print its own \"wine: Unhandled stack overflow at address ... "
        "starting debugger...\" next, for this test's deliberate overflow\n");
    std::fflush(stdout);
  }
  const RunResult r = program.run(L"", environment(L"overflow", std::nullopt));
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  // Wine adds a line of its own after ours.
  EXPECT_EQ(r.err.substr(0, kOverflowLine.size()), kOverflowLine) << r.err;
  EXPECT_EQ(r.out, "");
  if (harness::under_wine()) {
    // Wine 8 ends an overflowed process with status 0 even with no handler
    // of ours at all; Windows ends it with the exception's code.
    EXPECT_TRUE(r.exit_code == kStackOverflow || r.exit_code == 0) << std::hex << r.exit_code;
  } else {
    EXPECT_EQ(r.exit_code, kStackOverflow) << std::hex << r.exit_code;
  }
}

// The runtime aborts: exhausted memory (naming the size) and a result read
// as what it does not hold, each one line and a fast fail.
TEST(Runtime, RuntimeAbortsWriteTheirLineAndFailFast) {
  struct AbortCase {
    const wchar_t* hook;
    std::string_view line;
  };
  for (const AbortCase& c : {AbortCase{L"oom", "memory allocation of 1125899906842624 bytes failed\n"},
                             AbortCase{L"misread", "internal error: a result read as what it does not hold\n"}}) {
    SCOPED_TRACE(harness::utf8(c.hook));
    ProgramDir program(L"update_hooks.exe");
    ASSERT_TRUE(program.ok());
    const RunResult r = program.run(L"", environment(c.hook, std::nullopt));
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, kFastFail) << std::hex << r.exit_code;
  }
}

// --- The forms of the fatal-stop report -----------------------------------

enum class ReportEnd { Note, ShortTrace, FullTrace };

struct ReportCase {
  const char* name;
  std::optional<std::wstring> backtrace;  // UPDATE_BACKTRACE; none: unset
  ReportEnd end;
};

TEST(Runtime, FatalStopReportFollowsTheStackTraceSetting) {
  const std::vector<ReportCase> cases = {
      {"unset", std::nullopt, ReportEnd::Note},
      {"0", L"0", ReportEnd::Note},
      {"1", L"1", ReportEnd::ShortTrace},
      {"empty", L"", ReportEnd::ShortTrace},
      {"other value", L"yes", ReportEnd::ShortTrace},
      {"full", L"full", ReportEnd::FullTrace},
      {"Full is not full", L"Full", ReportEnd::ShortTrace},
  };
  for (const ReportCase& c : cases) {
    ProgramDir program(L"update_hooks.exe");
    ASSERT_TRUE(program.ok()) << c.name;
    const RunResult r = program.run(L"", environment(L"fatal", c.backtrace));
    ASSERT_TRUE(r.started) << c.name << ": " << r.start_error;
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, kFatalStop) << c.name;
    EXPECT_EQ(r.out, "") << c.name;

    const std::size_t header = header_length(r.err, "test_hooks.cpp");
    ASSERT_NE(header, 0u) << c.name << ": " << r.err;
    ASSERT_EQ(r.err.substr(header, kHookMessage.size()), kHookMessage) << c.name << ": " << r.err;
    const std::string rest = r.err.substr(header + kHookMessage.size());
    if (c.end == ReportEnd::Note) {
      EXPECT_EQ(rest, kNote) << c.name;
      continue;
    }
    EXPECT_EQ(rest.rfind("stack backtrace:\n", 0), 0u) << c.name << ": " << rest;
    const bool omitted = rest.size() >= kOmittedNote.size() &&
                         rest.compare(rest.size() - kOmittedNote.size(), kOmittedNote.size(), kOmittedNote) == 0;
    const std::vector<std::string> names = frame_names(rest);
    const bool named = program_frames_named();
    EXPECT_EQ(names_function(names, "run_test_hook"), named) << c.name << ": " << joined(names);
    if (c.end == ReportEnd::ShortTrace) {
      EXPECT_TRUE(omitted) << c.name << ": " << rest;
      // Neither the stop machinery nor the start around the program (the
      // system's thread start is named in every build).
      EXPECT_FALSE(names_function(names, "fatal_stop")) << c.name << ": " << joined(names);
      EXPECT_FALSE(names_function(names, "capture_stack_trace")) << c.name << ": " << joined(names);
      EXPECT_FALSE(names_function(names, "main")) << c.name << ": " << joined(names);
      EXPECT_FALSE(names_function(names, "BaseThreadInitThunk")) << c.name << ": " << joined(names);
    } else {
      EXPECT_FALSE(omitted) << c.name << ": " << rest;
      EXPECT_EQ(names_function(names, "fatal_stop"), named) << c.name << ": " << joined(names);
      EXPECT_EQ(names_function(names, "main"), named) << c.name << ": " << joined(names);
      EXPECT_TRUE(names_function(names, "BaseThreadInitThunk")) << c.name << ": " << joined(names);
    }
  }
}

// A check that cannot fail in the rules shared with the kit: the
// growing-buffer query given an answer that Windows never gives. The kit
// gets an error back; update.exe stops where the query was made, with the
// query's caller in the trace and the stop machinery cut from it.
TEST(Runtime, AnswerThatWindowsNeverGivesStopsWhereTheQueryWasMade) {
  ProgramDir program(L"update_hooks.exe");
  ASSERT_TRUE(program.ok());
  const RunResult r = program.run(L"", environment(L"unreachable", L"1"));
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, kFatalStop);
  EXPECT_EQ(r.out, "");
  const std::size_t header = header_length(r.err, "test_hooks.cpp");
  ASSERT_NE(header, 0u) << r.err;
  constexpr std::string_view kMessage = "internal error: entered unreachable code\n";
  ASSERT_EQ(r.err.substr(header, kMessage.size()), kMessage) << r.err;
  const std::vector<std::string> names = frame_names(r.err.substr(header));
  EXPECT_EQ(names_function(names, "run_test_hook"), program_frames_named()) << joined(names);
  EXPECT_FALSE(names_function(names, "fatal_stop")) << joined(names);
}

// --- The stack trace of the shipped executable ----------------------------

// An argument that is not valid Unicode stops inside run_update.
const wchar_t kBadArgument[] =
    L" a\xD800"
    L"b.exe";

// With the symbol file beside it, the PDB build names run_update with its
// source file and line, run in the install directory or in another one (an
// application need not start the updater in its own directory); the DWARF
// build names none of its own frames.
TEST(Runtime, ShippedExecutableNamesItsFunctionsFromTheFileBesideIt) {
  ProgramDir program(L"update.exe");
  ASSERT_TRUE(program.ok());
  harness::InstallOptions empty;
  empty.with_updater = false;
  const InstallDir elsewhere(empty);
  ASSERT_TRUE(elsewhere.ok());
  const bool named = program_frames_named();
  struct Case {
    const wchar_t* setting;
    std::wstring current_directory;  // empty: the install directory
  };
  for (const Case& c : {Case{L"1", L""}, Case{L"full", L""}, Case{L"1", elsewhere.dir()}}) {
    RunOptions options = environment(nullptr, c.setting);
    options.current_directory = c.current_directory;
    const RunResult r = program.run(kBadArgument, options);
    const std::string setting = harness::utf8(c.setting) + (c.current_directory.empty() ? "" : ", elsewhere");
    SCOPED_TRACE(setting);
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, kFatalStop);
    EXPECT_EQ(r.err.rfind("thread 'main' stopped at update/", 0), 0u) << r.err;
    const std::vector<std::string> names = frame_names(r.err);
    EXPECT_FALSE(names.empty()) << r.err;
    EXPECT_EQ(names_function(names, "run_update"), named) << r.err;
    EXPECT_EQ(r.err.find("update\\run.cpp:") != std::string::npos, named) << r.err;
    if (!named) {
      EXPECT_EQ(names.front(), "<unknown>") << r.err;
    }
  }
}

TEST(Runtime, ShippedExecutableAloneCarriesNoNames) {
  ProgramDir program(L"update.exe", /*with_symbols=*/false);
  ASSERT_TRUE(program.ok());
  const RunResult r = program.run(kBadArgument, environment(nullptr, L"full"));
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, kFatalStop);
  EXPECT_NE(r.err.find("stack backtrace:\n"), std::string::npos) << r.err;
  const std::vector<std::string> names = frame_names(r.err);
  EXPECT_FALSE(names.empty()) << r.err;
  EXPECT_FALSE(names_function(names, "run_update")) << r.err;
  EXPECT_FALSE(names_function(names, "fatal_stop")) << r.err;
}

// --- dbghelp.dll from the system directory only ---------------------------

// A dbghelp.dll in the install directory is never loaded: a file that is no
// library at all would fail to load, and the trace would have no names, not
// even the system's thread start. On Windows the install directory comes
// first in the ordinary search, so no setting is needed; under Wine the run
// is told to prefer a native dbghelp.dll, so that one found in the install
// directory would be taken. (A loadable module without the symbol functions
// does not tell the two apart under Wine, which then goes on to its own
// dbghelp.dll.)
TEST(Runtime, PlantedDbghelpIsNotLoaded) {
  ProgramDir program(L"update_hooks.exe");
  ASSERT_TRUE(program.ok());
  ASSERT_TRUE(harness::write_file(program.dir().path(L"dbghelp.dll"), "MZ not really a library\n"));
  RunOptions options = environment(L"fatal", L"full");
  if (harness::under_wine()) options.environment.push_back({L"WINEDLLOVERRIDES", L"dbghelp=n,b;mscoree,mshtml="});
  const RunResult r = program.run(L"", options);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, kFatalStop);
  const std::vector<std::string> names = frame_names(r.err);
  EXPECT_TRUE(names_function(names, "BaseThreadInitThunk")) << r.err;
  EXPECT_EQ(names_function(names, "run_test_hook"), program_frames_named()) << r.err;
}

}  // namespace
