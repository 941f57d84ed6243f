// The fatal-stop report under each stack-trace setting, and what the stop
// does after the report.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "core/errors.h"
#include "update/fatal.h"
#include "update/streams.h"

namespace {

using fake::Std;

// Drives fatal stops on the in-memory Windows and checks the text on stderr, the order of the
// system calls and the fate of buffered standard output. The fake throws fake::ProcessExit where a
// real process would end, so stop() can catch it and a test can go on to inspect the streams and
// the log. The trace setting and the note already given are process-wide state, so tests that loop
// over cases reset the world, the streams and the fatal state each time. kHeader spells out
// kWhere, so the two must change together.
constexpr SourceLocation kWhere{"update/staged.cpp", 42, 7};
constexpr const char* kHeader = "thread 'main' stopped at update/staged.cpp:42:7:\n";
constexpr const char* kNote = "note: set UPDATE_BACKTRACE=1 to show a stack trace\n";
constexpr const char* kShortNote =
    "note: some details are omitted; set UPDATE_BACKTRACE=full for a verbose stack trace\n";

// Innermost first. A short trace drops the first three frames and everything from main on, which
// leaves the two in kShortTrace, numbered again from 0. The last two have no source file, so even
// a full trace prints no "at" line for them.
const std::vector<win::StackFrame> kFrames = {
    {0x1000, "win::capture_stack_trace()", "update/platform_win32.cpp", 300},
    {0x1100, "fatal_stop(std::basic_string_view<char, std::char_traits<char> >, SourceLocation)", "update/fatal.cpp",
     150},
    {0x1200, "fatal_stop(std::basic_string_view<char, std::char_traits<char> >, Error const&, SourceLocation)",
     "update/fatal.cpp", 170},
    {0x1300, "replace_staged_file(std::u16string const&)", "update/staged.cpp", 42},
    {0x1400, "run_update()", "update/run.cpp", 30},
    {0x1500, "main", "update/main.cpp", 9},
    {0x1600, "__tmainCRTStartup", "", 0},
    {0x1700, "", "", 0},
};

const char* const kShortTrace =
    "stack backtrace:\n"
    "   0: replace_staged_file(std::u16string const&)\n"
    "             at update/staged.cpp:42\n"
    "   1: run_update()\n"
    "             at update/run.cpp:30\n";

class FatalTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    // Set after the base SetUp, because that resets the fake world.
    fake::set_stack_trace(kFrames);
  }

  // Runs `body` to its fatal stop; returns what stderr received during it.
  template <class Body>
  static std::string stop(Body body) {
    // The fake's stderr text accumulates within a test, so the length before the call marks where
    // this stop's report begins. That lets one test stop twice and compare each report alone.
    const std::size_t before = fake::stderr_text().size();
    try {
      body();
      ADD_FAILURE() << "no fatal stop";
    } catch (const fake::ProcessExit& end) {
      // An ordinary stop leaves through the C runtime with status 101. A test that expects an
      // abort must catch ProcessExit itself instead of calling stop().
      EXPECT_EQ(end.status, 101u);
      EXPECT_TRUE(end.via_crt);
      EXPECT_FALSE(end.aborted);
    }
    return fake::stderr_text().substr(before);
  }
};

TEST_F(FatalTest, ReportEndsByTheStackTraceSetting) {
  // The full trace keeps all eight frames under their own numbers, 0 to 7, and no note follows it.
  std::string full_trace = "stack backtrace:\n";
  full_trace +=
      "   0: win::capture_stack_trace()\n             at update/platform_win32.cpp:300\n"
      "   1: fatal_stop(std::basic_string_view<char, std::char_traits<char> >, SourceLocation)\n"
      "             at update/fatal.cpp:150\n"
      "   2: fatal_stop(std::basic_string_view<char, std::char_traits<char> >, Error const&, SourceLocation)\n"
      "             at update/fatal.cpp:170\n"
      "   3: replace_staged_file(std::u16string const&)\n             at update/staged.cpp:42\n"
      "   4: run_update()\n             at update/run.cpp:30\n"
      "   5: main\n             at update/main.cpp:9\n"
      "   6: __tmainCRTStartup\n"
      "   7: <unknown>\n";
  struct Row {
    std::optional<std::u16string> setting;
    std::string ending;
  };
  // The value is compared exactly: "0" acts like an unset variable, but "00" already asks for a
  // short trace, and so does "FULL", since case matters. An overlong value still counts as set.
  const Row rows[] = {
      {std::nullopt, kNote},
      {u"0", kNote},
      {u"1", std::string(kShortTrace) + kShortNote},
      {u"", std::string(kShortTrace) + kShortNote},
      {u"00", std::string(kShortTrace) + kShortNote},
      {u"FULL", std::string(kShortTrace) + kShortNote},
      {u"a value far too long to fit", std::string(kShortTrace) + kShortNote},
      {u"full", full_trace},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting ? "setting \"" + std::string(row.setting->begin(), row.setting->end()) + "\""
                             : std::string("setting unset"));
    // The setting is read once and then remembered, and the note is given once, so without
    // reset_fatal_state() the later rows would repeat the first row's setting. The frames go in
    // again after the world is reset.
    fake::reset();
    fake::set_stack_trace(kFrames);
    reset_streams();
    reset_fatal_state();
    fake::set_env(u"UPDATE_BACKTRACE", row.setting);
    EXPECT_EQ(stop([] { fatal_stop("Filename must exist", kWhere); }),
              kHeader + std::string("Filename must exist\n") + row.ending);
  }
}

TEST_F(FatalTest, ShortTraceHidesTheStopMachineryAndTheRuntimeStart) {
  struct Row {
    const char* what;
    std::vector<std::string> frames;  // innermost first
    std::vector<std::string> shown;
  };
  // The cut must match whole function names, plain or mangled: fatal_stop, expect and
  // printing_failed go, while expected_size and unexpect stay. At the outer end main and wmain are
  // cut but domain and main_window are not. With no main to find, the cut falls at
  // BaseThreadInitThunk. If nothing matches, every frame is shown.
  const Row rows[] = {
      {"plain names",
       {"win::capture_stack_trace()", "fatal_stop(std::string_view, SourceLocation)",
        "std::u16string expect<std::u16string>(Result<std::u16string>, std::string_view, SourceLocation)",
        "run_update()", "main", "__tmainCRTStartup"},
       {"run_update()"}},
      {"mangled names",
       {"_Z10fatal_stopSt17basic_string_viewIcSt11char_traitsIcEE14SourceLocation",
        "_ZN12_GLOBAL__N_115printing_failedESt17basic_string_viewIcSt11char_traitsIcEERK5Error",
        "_Z12write_stdoutSt17basic_string_viewIcSt11char_traitsIcEE", "_Z10run_updatev", "main"},
       {"_Z12write_stdoutSt17basic_string_viewIcSt11char_traitsIcEE", "_Z10run_updatev"}},
      {"names that only contain the words",
       {"fatal_stop()", "expected_size()", "unexpect()", "domain()", "main_window()", "run_update()", "wmain"},
       {"expected_size()", "unexpect()", "domain()", "main_window()", "run_update()"}},
      {"no names: cut at the system's thread start",
       {"", "", "", "BaseThreadInitThunk", "RtlUserThreadStart"},
       {"<unknown>", "<unknown>", "<unknown>"}},
      {"no machinery frame found", {"a()", "b()"}, {"a()", "b()"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake::reset();
    reset_streams();
    reset_fatal_state();
    std::vector<win::StackFrame> frames;
    for (const std::string& name : row.frames) frames.push_back({0x1000, name, "", 0});
    fake::set_stack_trace(frames);
    fake::set_env(u"UPDATE_BACKTRACE", u"1");
    const std::string report = stop([] { fatal_stop("x", kWhere); });
    std::string expected = kHeader + std::string("x\nstack backtrace:\n");
    for (std::size_t i = 0; i < row.shown.size(); ++i) {
      expected += "   " + std::to_string(i) + ": " + row.shown[i] + "\n";
    }
    EXPECT_EQ(report, expected + kShortNote);
  }
}

TEST_F(FatalTest, StopDuringTheReportIsARuntimeAbort) {
  fake::set_env(u"UPDATE_BACKTRACE", u"1");
  // The hook runs while the first stop captures its trace, so the second stop begins inside the
  // first one's report. This needs the setting above, as a stop without a trace would not capture
  // one.
  fake::on_stack_trace([] { fatal_stop("Failed to read entry", kWhere); });
  write_stdout("unflushed");
  try {
    fatal_stop("Failed to open dir", kWhere);
    ADD_FAILURE() << "no stop";
  } catch (const fake::ProcessExit& end) {
    EXPECT_EQ(end.status, 0xC0000409u);
    EXPECT_TRUE(end.aborted);
  }
  const std::string err = fake::stderr_text();
  EXPECT_EQ(err.rfind(kHeader + std::string("Failed to open dir\n"), 0), 0u) << err;
  EXPECT_EQ(err.find("Failed to read entry"), std::string::npos) << err;  // no second report
  EXPECT_EQ(err.find("stack backtrace:"), std::string::npos) << err;
  // Skips two line ends, the header's and the message's; what remains is the abort's own text. It
  // must not be empty, or size() - 1 below would wrap around.
  const std::string abort_line = err.substr(err.find('\n', err.find('\n') + 1) + 1);
  ASSERT_FALSE(abort_line.empty());
  EXPECT_EQ(abort_line.find('\n'), abort_line.size() - 1) << "one line: " << abort_line;
  EXPECT_EQ(fake::stdout_text(), "");  // an abort flushes nothing
}

TEST_F(FatalTest, ReportIsWrittenUnderTheReportLock) {
  fake::set_env(u"UPDATE_BACKTRACE", u"1");
  bool held_while_tracing = false;
  fake::on_stack_trace([&] { held_while_tracing = fake::lock_held(); });
  // Leaves text in the buffer, so that the stop has something to flush and "stdout" can appear
  // among the steps.
  write_stdout("half a line");
  // Forgets the calls made so far, so that the steps come from the stop alone.
  fake::clear_log();
  stop([] { fatal_stop("Failed to open dir", kWhere); });
  EXPECT_TRUE(held_while_tracing);

  // Every piece of the report goes out while the lock is held; the flush of
  // standard output and the exit come after its release.
  std::vector<std::string> steps;
  for (const fake::Call& call : fake::log()) {
    if (call.name == "AcquireSRWLockExclusive") steps.push_back("acquire");
    if (call.name == "ReleaseSRWLockExclusive") steps.push_back("release");
    // Consecutive writes to one stream count as one step, so the number of pieces doesn't matter.
    // A release between two pieces would still show, as "stderr", "release", "acquire", "stderr".
    if (call.name == "NtWriteFile" && (steps.empty() || steps.back() != fake::utf8(call.subject))) {
      steps.push_back(fake::utf8(call.subject));
    }
    if (call.name == "crt_exit") steps.push_back("exit");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"acquire", "stderr", "release", "stdout", "exit"})) << fake::log_text();
}

TEST_F(FatalTest, MessageCarriesTheDetailedRendering) {
  fake::set_system_message(5, u"Access is denied.\r\n");
  // The line end that closes the system's message is missing from the rendering, which keeps the
  // report's message on one line.
  EXPECT_EQ(stop([] { fatal_stop("Failed to rename", Error::os(5), kWhere); }),
            kHeader +
                std::string("Failed to rename: Os { code: 5, kind: PermissionDenied, message: "
                            "\"Access is denied.\" }\n") +
                kNote);
}

TEST_F(FatalTest, ExpectStopsAtTheCallersLocation) {
  EXPECT_EQ(expect(Result<int>(7), "never shown"), 7);
  std::uint32_t line = 0;
  const std::string report = stop([&] {
    // The expect() call must stay on the very next line, or the expected number is wrong.
    line = __LINE__ + 1;
    expect(Result<int>(Error::simple(ErrorKind::InvalidInput, "bad")), "Could not determine current exe");
  });
  // Looks for the end of the path only, since how __FILE__ begins depends on the build. The
  // closing colon keeps a longer line number from matching.
  EXPECT_NE(report.find("fatal_test.cpp:" + std::to_string(line) + ":"), std::string::npos) << report;
  EXPECT_NE(report.find(":\nCould not determine current exe: Error { kind: InvalidInput, message: \"bad\" }\n"),
            std::string::npos)
      << report;
}

TEST_F(FatalTest, NoteOnlyOnTheFirstStopAndSettingReadOnce) {
  EXPECT_EQ(stop([] { fatal_stop("first", kWhere); }), kHeader + std::string("first\n") + kNote);
  fake::set_env(u"UPDATE_BACKTRACE", u"full");  // too late: the setting is remembered
  // Neither a trace nor a second note follows: the first stop found the variable unset, and that
  // answer holds.
  EXPECT_EQ(stop([] { fatal_stop("second", kWhere); }), kHeader + std::string("second\n"));
  EXPECT_EQ(fake::count("GetEnvironmentVariableW"), 1u);
}

TEST_F(FatalTest, StdoutIsFlushedAndThenUnbuffered) {
  write_stdout("Replacing a with b\nhalf a line");
  stop([] { fatal_stop("Failed to open dir", kWhere); });
  EXPECT_EQ(fake::stdout_text(), "Replacing a with b\nhalf a line");
  write_stdout("after");
  // The text has no line end and nothing flushes it, so its arrival as a write of its own shows
  // that buffering is off after a stop.
  EXPECT_EQ(fake::stream(Std::Out).byte_writes.back(), "after");
}

TEST_F(FatalTest, MissingStderrStillFlushesAndStops) {
  fake::set_stream(Std::Err, {fake::StreamKind::None, std::nullopt, false});
  write_stdout("kept");
  // The report is lost, yet stop() still checks for the normal exit with status 101.
  EXPECT_EQ(stop([] { fatal_stop("Exe cannot be a directory", kWhere); }), "");
  EXPECT_EQ(fake::stdout_text(), "kept");
}

TEST_F(FatalTest, FailingStderrWritesAreIgnored) {
  // The failure hits a single write. The header is not tried again, and the message and note still
  // follow as separate writes.
  fake::fail("NtWriteFile", 112).on(u"stderr");  // the header is lost, the rest arrives
  EXPECT_EQ(stop([] { fatal_stop("Filename must be valid UTF-8", kWhere); }),
            std::string("Filename must be valid UTF-8\n") + kNote);
}

}  // namespace
