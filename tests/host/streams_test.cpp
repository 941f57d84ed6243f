// Standard output's line buffer, the console and byte paths, and what each
// kind of write failure means.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "core/errors.h"
#include "update/fatal.h"
#include "update/streams.h"

namespace {

using fake::Std;
using fake::StreamKind;

// Drives the stdout and stderr write functions against fake standard streams and compares what
// each stream recorded. Pipes record bytes in byte_writes, while consoles record UTF-16 in units
// and unit_writes, so a test can check both the text and how it was cut into calls. Faults and
// per-call limits are set on the fake before the write under test. The line buffer and held
// partial characters live outside the fixture, so tests that loop over cases call reset_streams
// along with fake::reset.
class StreamsTest : public FakeWindowsTest {
 protected:
  // max_units caps how many UTF-16 units one console write accepts; nullopt means no cap.
  static void console(Std which, std::optional<std::size_t> max_units = std::nullopt) {
    fake::set_stream(which, {StreamKind::Console, max_units, false});
  }

  // Runs `body`, which must end in a fatal stop, and returns the report.
  template <class Body>
  static std::string fatal_report(Body body) {
    // The fake ends the process by throwing ProcessExit, so the test survives the stop and can
    // read stderr afterwards.
    try {
      body();
    } catch (const fake::ProcessExit& end) {
      EXPECT_EQ(end.status, 101u);
      // A fatal stop ends through the CRT, unlike exit_process, for which
      // ExitFlushesStdoutBeforeEnding expects false.
      EXPECT_TRUE(end.via_crt);
      return fake::stderr_text();
    }
    // Reached only when body returns normally. The failure must be recorded here because an empty
    // report is also a valid result when stderr cannot be written.
    ADD_FAILURE() << "no fatal stop";
    return {};
  }
};

TEST_F(StreamsTest, StdoutHoldsPartialLinesUntilALineFeed) {
  write_stdout("Replacing a");
  write_stdout(" with b");
  EXPECT_TRUE(fake::stream(Std::Out).byte_writes.empty());
  write_stdout("\nReplacing c with d\nand a rest");
  // One write for everything up to the last line feed; the rest waits.
  EXPECT_EQ(fake::stream(Std::Out).byte_writes, (std::vector<std::string>{"Replacing a with b\nReplacing c with d\n"}));
  flush_stdout_ignoring_errors();
  EXPECT_EQ(fake::stdout_text(), "Replacing a with b\nReplacing c with d\nand a rest");
}

TEST_F(StreamsTest, ExitFlushesStdoutBeforeEnding) {
  write_stdout("no line feed");
  try {
    exit_process(1);
  } catch (const fake::ProcessExit& end) {
    EXPECT_EQ(end.status, 1u);
    EXPECT_FALSE(end.via_crt);
  }
  EXPECT_EQ(fake::stdout_text(), "no line feed");
}

TEST_F(StreamsTest, LargeTextBypassesTheBuffer) {
  const std::string large(1500, 'x');
  write_stdout("ab");
  write_stdout(large);
  // The held "ab" goes out first, which keeps the order, and the large text follows as its own
  // write instead of being joined to it.
  EXPECT_EQ(fake::stream(Std::Out).byte_writes, (std::vector<std::string>{"ab", large}));

  // 1024 bytes without a line feed is already too large to be held.
  const std::string exact(1024, 'y');
  write_stdout(exact);
  EXPECT_EQ(fake::stream(Std::Out).byte_writes.back(), exact);

  // A partial line that would overflow the buffer pushes the buffer out first.
  write_stdout(std::string(1000, 'p'));
  // 1000 held bytes plus 100 more would make 1100, over the 1024 limit, so the p's are written and
  // the q's take their place in the buffer.
  write_stdout(std::string(100, 'q'));
  EXPECT_EQ(fake::stream(Std::Out).byte_writes.back(), std::string(1000, 'p'));
  flush_stdout_ignoring_errors();
  EXPECT_EQ(fake::stream(Std::Out).byte_writes.back(), std::string(100, 'q'));
}

TEST_F(StreamsTest, UnbufferedStdoutWritesAtOnce) {
  make_stdout_unbuffered();
  write_stdout("a");
  write_stdout("b");
  EXPECT_EQ(fake::stream(Std::Out).byte_writes, (std::vector<std::string>{"a", "b"}));
}

TEST_F(StreamsTest, StderrIsUnbuffered) {
  write_stderr("Main app does not exist: ");
  write_stderr("C:\\App\\x.exe\n");
  EXPECT_EQ(fake::stream(Std::Err).byte_writes,
            (std::vector<std::string>{"Main app does not exist: ", "C:\\App\\x.exe\n"}));
}

TEST_F(StreamsTest, ShortPipeWritesAreContinued) {
  // The pipe takes 3 bytes per call, so 9 bytes need three calls, each starting where the last one
  // stopped.
  fake::set_stream(Std::Err, {StreamKind::Pipe, 3, false});
  write_stderr("abcdefgh\n");
  EXPECT_EQ(fake::stream(Std::Err).byte_writes, (std::vector<std::string>{"abc", "def", "gh\n"}));
}

TEST_F(StreamsTest, PendingWriteIsWaitedFor) {
  // The last field makes the write report itself as pending, so it has to be completed by a single
  // wait.
  fake::set_stream(Std::Err, {StreamKind::Pipe, std::nullopt, true});
  write_stderr("later\n");
  EXPECT_EQ(fake::stderr_text(), "later\n");
  EXPECT_EQ(fake::count("WaitForSingleObject"), 1u);
}

TEST_F(StreamsTest, ConsoleGetsUtf16) {
  console(Std::Err);
  write_stderr("Replacing _new_\xc3\xa9.dll with \xc3\xa9.dll \xf0\x9f\x98\x80\n");
  // Each two-byte \xc3\xa9 becomes one unit and the four-byte character becomes a surrogate pair.
  EXPECT_EQ(fake::stream(Std::Err).units, u"Replacing _new_\u00e9.dll with \u00e9.dll \U0001F600\n");
  EXPECT_TRUE(fake::stream(Std::Err).bytes.empty());
}

TEST_F(StreamsTest, ConsoleTakingFewerUnitsGetsTheRest) {
  console(Std::Err, 3);
  write_stderr("h\xc3\xa9llo w\xc3\xb6rld\n");
  EXPECT_EQ(fake::stream(Std::Err).units, u"h\u00e9llo w\u00f6rld\n");
  for (const std::u16string& w : fake::stream(Std::Err).unit_writes) EXPECT_LE(w.size(), 3u);
}

TEST_F(StreamsTest, ConsoleSplittingASurrogatePairGetsTheLowHalfAtOnce) {
  console(Std::Err, 2);
  // The literal is in two parts because b and c are hex digits: joined, they would be read as part
  // of the \x80 escape.
  write_stderr(
      "a\xf0\x9f\x98\x80"
      "bc");
  const fake::Stream& err = fake::stream(Std::Err);
  EXPECT_EQ(err.units, u"a\U0001F600bc");
  ASSERT_GE(err.unit_writes.size(), 2u);
  // With a cap of 2 the first call takes 'a' and the high half 0xD83D. The low half must follow
  // alone, before "bc", or the pair would be broken.
  EXPECT_EQ(err.unit_writes[0], (std::u16string{u'a', char16_t(0xD83D)}));
  EXPECT_EQ(err.unit_writes[1], (std::u16string{char16_t(0xDE00)}));
}

TEST_F(StreamsTest, ConsoleWritesAreAtMost4096BytesAndWholeCharacters) {
  console(Std::Err);
  write_stderr(std::string(5000, 'x'));
  // 5000 bytes are split into 4096 and 904.
  ASSERT_EQ(fake::stream(Std::Err).unit_writes.size(), 2u);
  EXPECT_EQ(fake::stream(Std::Err).unit_writes[0].size(), 4096u);

  // Setting the stream again starts an empty record, so the checks below see only the second text.
  fake::set_stream(Std::Err, {StreamKind::Console, std::nullopt, false});
  write_stderr(std::string(4095, 'x') + "\xc3\xa9");  // the 4096-byte cut falls inside the last character
  const fake::Stream& err = fake::stream(Std::Err);
  EXPECT_EQ(err.units, std::u16string(4095, u'x') + u"\u00e9");
  EXPECT_EQ(err.units.find(u'\uFFFD'), std::u16string::npos);
}

TEST_F(StreamsTest, IncompleteUtf8IsHeldForTheNextWriteOfThatStream) {
  console(Std::Out);
  console(Std::Err);
  make_stdout_unbuffered();
  write_stderr("caf\xc3");
  write_stderr("\xa9 \xe2\x82");
  write_stdout("other stream\n");
  write_stderr("\xac\n");
  EXPECT_EQ(fake::stream(Std::Err).units, u"caf\u00e9 \u20ac\n");
  EXPECT_EQ(fake::stream(Std::Out).units, u"other stream\n");
}

TEST_F(StreamsTest, BrokenSequenceBecomesAReplacementCharacter) {
  console(Std::Err);
  write_stderr("a\xe2\x82");
  write_stderr("b\n");  // cannot continue the held sequence
  const std::u16string& units = fake::stream(Std::Err).units;
  EXPECT_EQ(units.front(), u'a');
  // Only the presence of a replacement character is checked, not how many there are; the valid
  // text on both sides must survive.
  EXPECT_NE(units.find(u'\uFFFD'), std::u16string::npos);
  EXPECT_EQ(units.substr(units.size() - 2), u"b\n");
}

TEST_F(StreamsTest, MissingStreamsSwallowTextSilently) {
  for (const StreamKind kind : {StreamKind::None, StreamKind::Invalid, StreamKind::Closed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    fake::reset();
    reset_streams();
    fake::set_stream(Std::Out, {kind, std::nullopt, false});
    fake::set_stream(Std::Err, {kind, std::nullopt, false});
    write_stdout("line\n");
    write_stderr("problem\n");
    try {
      // The flush on exit must tolerate a missing stream too, or the status would not stay 0.
      exit_process(0);
    } catch (const fake::ProcessExit& end) {
      EXPECT_EQ(end.status, 0u);
    }
  }
}

TEST_F(StreamsTest, HandleIsAskedForAnewOnEveryWrite) {
  write_stderr("a");
  fake::set_stream(Std::Err, {StreamKind::None, std::nullopt, false});
  write_stderr("dropped");
  console(Std::Err);
  write_stderr("c");
  // "dropped" is discarded, not kept for the console that appears later.
  EXPECT_EQ(fake::stream(Std::Err).units, u"c");
  EXPECT_EQ(fake::count("GetStdHandle"), 3u);
}

TEST_F(StreamsTest, InvalidHandleErrorCountsAsWritten) {
  // This fault fires once, so the second write succeeds. "lost" counts as written: it is neither
  // retried nor fatal.
  fake::fail("NtWriteFile", win::ERROR_INVALID_HANDLE).on(u"stderr");
  write_stderr("lost\n");
  write_stderr("kept\n");
  EXPECT_EQ(fake::stderr_text(), "kept\n");

  console(Std::Out);
  make_stdout_unbuffered();
  fake::fail("WriteConsoleW", win::ERROR_INVALID_HANDLE).on(u"stdout");
  write_stdout("lost too\n");
  EXPECT_EQ(fake::stream(Std::Out).units, u"");
}

TEST_F(StreamsTest, OtherWriteFailuresAreFatalWithTheDisplayText) {
  struct Row {
    Std stream;
    const char* name;
    std::string fault_call;
    StreamKind kind;
  };
  const Row rows[] = {
      {Std::Out, "stdout", "NtWriteFile", StreamKind::Pipe},
      {Std::Out, "stdout", "WriteConsoleW", StreamKind::Console},
      {Std::Err, "stderr", "NtWriteFile", StreamKind::Pipe},
  };
  for (const Row& row : rows) {
    // The inner parentheses make a std::string first; name is a plain char pointer and could not
    // be added to a literal.
    SCOPED_TRACE(row.name + (" " + row.fault_call));
    fake::reset();
    reset_streams();
    // The previous row ended in a fatal stop, and its state must not carry into this one.
    reset_fatal_state();
    fake::set_stream(row.stream, {row.kind, std::nullopt, false});
    // The fault fires once, so in the stderr row the report itself can still be written to stderr.
    fake::fail(row.fault_call, 112).on(row.stream == Std::Out ? u"stdout" : u"stderr");
    const std::string report = fatal_report([&] {
      if (row.stream == Std::Out) {
        write_stdout("Replacing x with y\n");
      } else {
        write_stderr("Main app does not exist: x\n");
      }
    });
    const std::string message =
        std::string("failed printing to ") + row.name + ": " + os_error_message(112) + " (os error 112)\n";
    // The leading line feed requires the message to start on a line of its own.
    EXPECT_NE(report.find("\n" + message), std::string::npos) << report;
    EXPECT_NE(report.find("streams.cpp:"), std::string::npos) << report;
  }
}

TEST_F(StreamsTest, StderrThatAlwaysFailsStillStops) {
  // The report cannot reach stderr, but the stop goes on and stdout is
  // flushed.
  fake::fail("NtWriteFile", 112).on(u"stderr").always();
  // Without a line feed this stays in the buffer, so it can reach stdout only through the flush
  // made during the stop.
  write_stdout("pending");
  const std::string report = fatal_report([] { write_stderr("x\n"); });
  EXPECT_EQ(report, "");
  EXPECT_EQ(fake::stdout_text(), "pending");
}

TEST_F(StreamsTest, WriteTakingNothingIsWriteZero) {
  // A cap of 0 makes the write succeed but take no bytes. Repeating it would never finish, so it
  // is fatal, and the message carries no OS error code.
  fake::set_stream(Std::Out, {StreamKind::Pipe, 0, false});
  const std::string report = fatal_report([] { write_stdout("Replacing a with b\n"); });
  EXPECT_NE(report.find("\nfailed printing to stdout: failed to write whole buffer\n"), std::string::npos) << report;
}

TEST_F(StreamsTest, ReportWritesIgnoreFailures) {
  fake::fail("NtWriteFile", 112).on(u"stderr").always();
  // Returning normally is part of the check, since a fatal stop would throw out of the test. The
  // failed text is not kept for the next write.
  write_stderr_ignoring_errors("gone\n");
  fake::clear_faults();
  write_stderr_ignoring_errors("there\n");
  EXPECT_EQ(fake::stderr_text(), "there\n");
}

}  // namespace
