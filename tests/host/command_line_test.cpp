// Splitting the command line into the program name and its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "update/command_line.h"

namespace {

using Args = std::vector<std::u16string>;

const Path kExe = u"C:\\App\\update.exe";

struct SplitRow {
  std::u16string line;
  Args expected;
};

void expect_splits(std::initializer_list<SplitRow> rows) {
  for (const SplitRow& row : rows) {
    EXPECT_EQ(split_command_line(row.line.c_str(), kExe), row.expected) << ::testing::PrintToString(row.line);
  }
}

TEST(SplitCommandLineTest, ProgramName) {
  expect_splits({
      {u"update.exe", {u"update.exe"}},
      {u"update.exe mirn.exe", {u"update.exe", u"mirn.exe"}},
      {u"\"C:\\Program Files\\App\\update.exe\" mirn.exe", {u"C:\\Program Files\\App\\update.exe", u"mirn.exe"}},
      // Backslashes are literal in the program name, even before a quotation mark.
      {u"\"C:\\App\\\\\" x", {u"C:\\App\\\\", u"x"}},
      {u"C:\\App\\\"a b\" x", {u"C:\\App\\a b", u"x"}},
      {u"C:\\App\\\\\\\"\\\" x", {u"C:\\App\\\\\\\\", u"x"}},
      // Quotation marks toggle anywhere in it and are dropped.
      {u"up\"da te\".exe x", {u"upda te.exe", u"x"}},
      {u"\"\"\"a b\" x", {u"a b", u"x"}},
      {u"\"\"a b", {u"a", u"b"}},
      // An empty program name is still element 0.
      {u"\"\" x", {u"", u"x"}},
      {u" x", {u"", u"x"}},
      {u"\t x", {u"", u"x"}},
      {u"\"\"", {u""}},
      // An unterminated quotation runs to the end.
      {u"\"C:\\Program Files\\update.exe x", {u"C:\\Program Files\\update.exe x"}},
      // Only space and tab end it.
      {u"update.exe\tmirn.exe", {u"update.exe", u"mirn.exe"}},
      {u"up\ndate\r\v\f.exe", {u"up\ndate\r\v\f.exe"}},
      {u"update.exe \t  ", {u"update.exe"}},
  });
}

TEST(SplitCommandLineTest, SeparatorsBetweenArguments) {
  expect_splits({
      {u"u a b c", {u"u", u"a", u"b", u"c"}},
      {u"u  a\t\tb \t c", {u"u", u"a", u"b", u"c"}},
      {u"u a   ", {u"u", u"a"}},
      {u"u a \t", {u"u", u"a"}},
      {u"u   ", {u"u"}},
      {u"u a\nb\rc\vd\u3000e", {u"u", u"a\nb\rc\vd\u3000e"}},
  });
}

TEST(SplitCommandLineTest, Quotation) {
  expect_splits({
      {u"u \"a b\" c", {u"u", u"a b", u"c"}},
      {u"u \"a\tb\"", {u"u", u"a\tb"}},
      {u"u a\"b c\"d e", {u"u", u"ab cd", u"e"}},
      {u"u \"a\"b", {u"u", u"ab"}},
      {u"u \"a\"\"b\"", {u"u", u"a\"b"}},
      // Two quotation marks inside quotes leave quoting on.
      {u"u \"a\"\" b\" c", {u"u", u"a\" b", u"c"}},
      {u"u \"\"\"\"", {u"u", u"\""}},
      {u"u \"\"\"", {u"u", u"\""}},
      {u"u \"\"\"\" a", {u"u", u"\"", u"a"}},
      // Outside quotes two quotation marks open and close an empty quotation.
      {u"u a\"\"b", {u"u", u"ab"}},
      // A trailing unterminated quotation still gives its text.
      {u"u \"a b", {u"u", u"a b"}},
      {u"u a \"b   ", {u"u", u"a", u"b   "}},
  });
}

TEST(SplitCommandLineTest, EmptyArguments) {
  expect_splits({
      {u"u \"\"", {u"u", u""}},
      {u"u \"\" ", {u"u", u""}},
      {u"u \"\" \"\"", {u"u", u"", u""}},
      {u"u \"\"\t\"\" a", {u"u", u"", u"", u"a"}},
      {u"u a \"", {u"u", u"a", u""}},
      {u"u \"", {u"u", u""}},
  });
}

TEST(SplitCommandLineTest, Backslashes) {
  expect_splits({
      // Not followed by a quotation mark: all taken literally.
      {u"u C:\\App\\ x", {u"u", u"C:\\App\\", u"x"}},
      {u"u a\\\\b\\\\\\", {u"u", u"a\\\\b\\\\\\"}},
      {u"u \"C:\\Program Files\\\\App\"", {u"u", u"C:\\Program Files\\\\App"}},
      {u"u a\\ \"b\"", {u"u", u"a\\", u"b"}},
      // 2n before a quotation mark: n backslashes, the quotation mark toggles.
      {u"u \\\\\"a b\"", {u"u", u"\\a b"}},
      {u"u \\\\\\\\\"a\" b", {u"u", u"\\\\a", u"b"}},
      {u"u \"C:\\App\\\\\" x", {u"u", u"C:\\App\\", u"x"}},
      // 2n+1 before a quotation mark: n backslashes and a literal quotation mark.
      {u"u \\\"a b", {u"u", u"\"a", u"b"}},
      {u"u \\\\\\\"a b", {u"u", u"\\\"a", u"b"}},
      {u"u \\\\\\\\\\\"a", {u"u", u"\\\\\"a"}},
      {u"u \"a \\\" b\"", {u"u", u"a \" b"}},
      {u"u \"a\\\"", {u"u", u"a\""}},
      {u"u \\\"", {u"u", u"\""}},
      {u"u \"\\\\\"", {u"u", u"\\"}},
  });
}

TEST(SplitCommandLineTest, UnitsOutsideAsciiSurvive) {
  const std::u16string high(1, char16_t(0xD800));
  const std::u16string low(1, char16_t(0xDC00));
  const std::u16string pair = u"\U0001F600";
  expect_splits({
      {u"u" + high + u" a" + low + u"b " + high, {u"u" + high, u"a" + low + u"b", high}},
      {u"\"" + low + u"\" \"" + high + u" x\"", {low, high + u" x"}},
      {u"u " + pair + u" \u00E9\u4E2D", {u"u", pair, u"\u00E9\u4E2D"}},
      {u"u " + low + high, {u"u", low + high}},
  });
}

// A null or empty command line stands for the program's own path.
// The program's own path stands in for a missing command line.
TEST(CommandLineFallback, NullOrEmptyLineGivesTheExecutablePathAlone) {
  const std::u16string high(1, char16_t(0xDBFF));
  const std::u16string names[] = {
      u"C:\\App\\update.exe",
      // Taken as it is: not split at spaces, quotation marks kept.
      u"C:\\Program Files\\My \"App\"\\update.exe",
      u"C:\\App\\" + high + u".exe",
      u"C:\\App\\" + std::u16string(700, u'x') + u"\\update.exe",
  };
  for (const std::u16string& name : names) {
    EXPECT_EQ(split_command_line(nullptr, name), Args{name}) << ::testing::PrintToString(name);
    EXPECT_EQ(split_command_line(u"", name), Args{name}) << ::testing::PrintToString(name);
  }
}

TEST(CommandLineFallback, ALineWithTextDoesNotUseTheExecutablePath) {
  EXPECT_EQ(split_command_line(u" ", kExe), (Args{u""}));
  EXPECT_EQ(split_command_line(u"\"\"", kExe), (Args{u""}));
}

}  // namespace
