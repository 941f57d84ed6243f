// update-stage.exe's writer (client/command/output.h): every text whole, as UTF-8
// bytes to a pipe and as UTF-16 to a console, in pieces when a stream takes
// less at a time; a stream that is missing or fails drops the text and the
// process goes on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/command/output.h"
#include "client/command/stage_command.h"
#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;
using fake::Std;
using fake::StreamKind;

constexpr DWORD kPipeClosed = 232;  // ERROR_NO_DATA

// Text with a character of two bytes and one of four (a surrogate pair in
// UTF-16), and an invalid byte, which shows as U+FFFD.
const std::string kText = "Replacing C:\\App\\_new_\xC3\xBC\xF0\x9F\x98\x80 \xFF\n";
const std::string kShown = "Replacing C:\\App\\_new_\xC3\xBC\xF0\x9F\x98\x80 \xEF\xBF\xBD\n";

struct OutputCase {
  const char* name;
  StreamKind kind;
  std::optional<std::size_t> max_per_write;
  std::string text;
  std::string arrived;  // what reaches the stream, as UTF-8
};

class KitOutputTest : public FakeWorldTest {};

TEST_F(KitOutputTest, TextArrivesWholeOrNotAtAll) {
  // A console piece ends before a pair that would not fit in it.
  const std::string long_line = std::string(2047, 'x') + "\xF0\x9F\x98\x80" + std::string(3000, 'y') + "\n";
  const std::vector<OutputCase> cases = {
      {"pipe", StreamKind::Pipe, std::nullopt, kText, kText},
      {"pipe taking 3 bytes a write", StreamKind::Pipe, 3, kText, kText},
      {"console", StreamKind::Console, std::nullopt, kText, kShown},
      {"console taking 1 unit a write", StreamKind::Console, 1, kText, kShown},
      {"console, longer than a piece", StreamKind::Console, std::nullopt, long_line, long_line},
      {"no stream", StreamKind::None, std::nullopt, kText, ""},
      {"invalid handle", StreamKind::Invalid, std::nullopt, kText, ""},
      {"closed handle", StreamKind::Closed, std::nullopt, kText, ""},
      {"pipe taking nothing", StreamKind::Pipe, 0, kText, ""},
  };
  for (const OutputCase& c : cases) {
    for (const Std which : {Std::Out, Std::Err}) {
      SCOPED_TRACE(std::string(c.name) + (which == Std::Out ? " (stdout)" : " (stderr)"));
      fake::reset();
      fake::set_stream(which, {c.kind, c.max_per_write, false});
      write_text(which == Std::Out ? StdStream::out : StdStream::err, c.text);
      EXPECT_EQ(fake::stream_text(which), c.arrived);
      EXPECT_EQ(fake::stream_text(which == Std::Out ? Std::Err : Std::Out), "");
    }
  }
}

TEST_F(KitOutputTest, ConsolePiecesKeepPairsWhole) {
  fake::set_stream(Std::Out, {StreamKind::Console, std::nullopt, false});
  write_text(StdStream::out, std::string(2047, 'x') + "\xF0\x9F\x98\x80" + "y");
  const std::vector<std::u16string>& writes = fake::stream(Std::Out).unit_writes;
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], std::u16string(2047, u'x'));
  EXPECT_EQ(writes[1], u"\U0001F600y");
}

// A failing stream drops the text; the command still ends with its status.
TEST_F(KitOutputTest, FailingStreamsEndNothing) {
  for (const char* call : {"WriteFile", "WriteConsoleW"}) {
    SCOPED_TRACE(call);
    fake::reset();
    if (std::string(call) == "WriteConsoleW") fake::set_stream(Std::Err, {StreamKind::Console, std::nullopt, false});
    fake::fail(call, kPipeClosed).on(u"stderr").always();
    EXPECT_EQ(run_stage_command({u"discard", u"C:\\Nowhere"}), 1);
    EXPECT_EQ(run_stage_command({u"no such command"}), 2);
    EXPECT_EQ(fake::stderr_text(), "");
    EXPECT_GE(fake::count(call), 2u);
  }
}

}  // namespace
