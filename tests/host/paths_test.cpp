// The path rules: prefixes, joining, the install directory and file names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "core/paths.h"

namespace {

// Checks the path functions with tables in which a row pairs a path with its expected result, and
// the expect_ helpers print the path of a row that fails. The groups go from parse_prefix through
// join_path, parent_path, file_name and with_verbatim_prefix, which are called with strings alone,
// to to_platform_path, which runs against the in-memory Windows. There the call log shows whether
// GetFullPathNameW was asked, so the log is cleared before each path whose calls are counted
// singly. This function turns a kind into text, so that a mismatch shows a name and not a number.
const char* kind_name(PrefixKind kind) {
  switch (kind) {
    case PrefixKind::none:
      return "none";
    case PrefixKind::drive:
      return "drive";
    case PrefixKind::unc:
      return "unc";
    case PrefixKind::device:
      return "device";
    case PrefixKind::verbatim_drive:
      return "verbatim_drive";
    case PrefixKind::verbatim_unc:
      return "verbatim_unc";
    case PrefixKind::verbatim:
      return "verbatim";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// parse_prefix

struct PrefixRow {
  std::u16string path;
  PrefixKind kind;
  // Counted in UTF-16 units from the start of the path, without the separator that follows: 2 for
  // C:\App, and 2 + 4 + 1 + 5 = 12 for \\data\share\App. It is 0 when there is no prefix.
  std::size_t length;
};

void expect_prefixes(std::initializer_list<PrefixRow> rows) {
  for (const PrefixRow& row : rows) {
    const Prefix prefix = parse_prefix(row.path);
    // The path goes through PrintToString because a UTF-16 string cannot be written to the message
    // stream as text.
    EXPECT_STREQ(kind_name(prefix.kind), kind_name(row.kind)) << ::testing::PrintToString(row.path);
    EXPECT_EQ(prefix.length, row.length) << ::testing::PrintToString(row.path);
  }
}

// One ASCII letter and a colon at the very start are enough; what follows is not looked at, so the
// drive-relative C:x has the same prefix as C:\App.
TEST(ParsePrefixTest, Drive) {
  expect_prefixes({
      {u"C:", PrefixKind::drive, 2},
      {u"C:\\App", PrefixKind::drive, 2},
      {u"c:/App", PrefixKind::drive, 2},
      {u"C:x", PrefixKind::drive, 2},
      {u"z:", PrefixKind::drive, 2},
      {u"1:", PrefixKind::none, 0},
      {u":", PrefixKind::none, 0},
      {u"C", PrefixKind::none, 0},
      {u"CC:", PrefixKind::none, 0},
      {u"\u00E9:\\x", PrefixKind::none, 0},  // not an ASCII letter
  });
}

// Both names must be there and not empty, and either separator may stand in any of the positions.
// In //?/C:/App the prefix is two slashes, "?", a slash and "C:", which makes 6 units.
TEST(ParsePrefixTest, UncNeedsServerAndShare) {
  expect_prefixes({
      {u"\\\\data\\share", PrefixKind::unc, 12},
      {u"\\\\data\\share\\App\\mirn.exe", PrefixKind::unc, 12},
      {u"//data/share/App", PrefixKind::unc, 12},
      {u"\\/data/share\\App", PrefixKind::unc, 12},
      {u"/\\data\\share", PrefixKind::unc, 12},
      {u"\\\\data/share/App", PrefixKind::unc, 12},
      {u"\\\\server", PrefixKind::none, 0},
      {u"\\\\server\\", PrefixKind::none, 0},
      {u"\\\\server\\\\share", PrefixKind::none, 0},  // the share name is empty
      {u"\\\\\\share", PrefixKind::none, 0},          // the server name is empty
      {u"\\\\", PrefixKind::none, 0},
      // Written with slashes, `//?/` is no verbatim prefix but a share "C:" on server "?".
      {u"//?/C:/App", PrefixKind::unc, 6},
      {u"\\\\?/C:\\App", PrefixKind::unc, 6},
      // `\??\` is not one of the six forms.
      {u"\\??\\C:\\App", PrefixKind::none, 0},
  });
}

TEST(ParsePrefixTest, Device) {
  expect_prefixes({
      {u"\\\\.\\NUL", PrefixKind::device, 7},
      {u"\\\\.\\COM1", PrefixKind::device, 8},
      {u"//./COM1", PrefixKind::device, 8},
      {u"\\\\.\\pipe\\name", PrefixKind::device, 8},
      {u"\\\\.\\COM1/x", PrefixKind::device, 8},
      {u"\\\\.\\C:\\App", PrefixKind::device, 6},
      // Not a dot followed by a separator: a server named ".x".
      {u"\\\\.x\\share", PrefixKind::unc, 10},
  });
}

// The colon must be followed by the end or by a backslash. In \\?\C:/App the slash is an ordinary
// unit, so the whole of "C:/App" is the name and the length is 4 + 6 = 10.
TEST(ParsePrefixTest, VerbatimDrive) {
  expect_prefixes({
      {u"\\\\?\\C:", PrefixKind::verbatim_drive, 6},
      {u"\\\\?\\C:\\", PrefixKind::verbatim_drive, 6},
      {u"\\\\?\\c:\\App\\mirn.exe", PrefixKind::verbatim_drive, 6},
      // Anything else after the colon makes it a plain verbatim name.
      {u"\\\\?\\C:x", PrefixKind::verbatim, 7},
      {u"\\\\?\\C:x\\App", PrefixKind::verbatim, 7},
      // In a verbatim path only `\` separates.
      {u"\\\\?\\C:/App", PrefixKind::verbatim, 10},
      {u"\\\\?\\1:\\App", PrefixKind::verbatim, 6},
  });
}

// Unlike a plain UNC path, this form is recognised without a share: \\?\UNC\srv has length 8 + 3 =
// 11. "UNC" must be in capitals; in small letters it is just the first name of a verbatim path.
TEST(ParsePrefixTest, VerbatimUnc) {
  expect_prefixes({
      {u"\\\\?\\UNC\\data\\share", PrefixKind::verbatim_unc, 18},
      {u"\\\\?\\UNC\\data\\share\\App", PrefixKind::verbatim_unc, 18},
      {u"\\\\?\\UNC\\srv", PrefixKind::verbatim_unc, 11},
      // Without the `\` after it, "UNC" is an ordinary verbatim name.
      {u"\\\\?\\UNC", PrefixKind::verbatim, 7},
      {u"\\\\?\\unc\\data\\share", PrefixKind::verbatim, 7},
  });
}

// The name runs up to the first backslash, so the slash in pipe/x belongs to it: 4 + 6 = 10 units.
TEST(ParsePrefixTest, VerbatimOther) {
  expect_prefixes({
      {u"\\\\?\\Volume{12}\\App", PrefixKind::verbatim, 14},
      {u"\\\\?\\GLOBALROOT", PrefixKind::verbatim, 14},
      {u"\\\\?\\pipe/x\\y", PrefixKind::verbatim, 10},
  });
}

// One separator at the start is a root, not a prefix, and a drive counts only at the start of the
// path, as .\C: shows.
TEST(ParsePrefixTest, NoPrefix) {
  expect_prefixes({
      {u"", PrefixKind::none, 0},
      {u"mirn.exe", PrefixKind::none, 0},
      {u"App\\mirn.exe", PrefixKind::none, 0},
      {u"\\App", PrefixKind::none, 0},
      {u"/App", PrefixKind::none, 0},
      {u".\\C:", PrefixKind::none, 0},
  });
}

// Goes through the same seven kinds as kind_name; a kind added to one needs a place in the other.
TEST(ParsePrefixTest, VerbatimKinds) {
  EXPECT_TRUE(is_verbatim(PrefixKind::verbatim));
  EXPECT_TRUE(is_verbatim(PrefixKind::verbatim_drive));
  EXPECT_TRUE(is_verbatim(PrefixKind::verbatim_unc));
  EXPECT_FALSE(is_verbatim(PrefixKind::none));
  EXPECT_FALSE(is_verbatim(PrefixKind::drive));
  EXPECT_FALSE(is_verbatim(PrefixKind::unc));
  EXPECT_FALSE(is_verbatim(PrefixKind::device));
}

// ---------------------------------------------------------------------------
// join_path

struct JoinRow {
  std::u16string base;
  std::u16string name;
  std::u16string expected;
};

void expect_joins(std::initializer_list<JoinRow> rows) {
  for (const JoinRow& row : rows) {
    // Both inputs are printed, since the same name gives different results on different bases.
    EXPECT_EQ(join_path(row.base, row.name), row.expected)
        << ::testing::PrintToString(row.base) << " + " << ::testing::PrintToString(row.name);
  }
}

// Has a row for each of the main rules, which the tests below take one by one: a name with a
// prefix, a rooted name, a plain join, an empty name and a verbatim base.
TEST(JoinPathTest, TheReferenceTable) {
  expect_joins({
      {u"C:\\App", u"mirn.exe", u"C:\\App\\mirn.exe"},
      {u"C:\\", u"mirn.exe", u"C:\\mirn.exe"},
      {u"C:\\App", u"bin\\mirn.exe", u"C:\\App\\bin\\mirn.exe"},
      {u"C:\\App", u"..\\mirn.exe", u"C:\\App\\..\\mirn.exe"},
      {u"C:\\App", u"D:\\mirn.exe", u"D:\\mirn.exe"},
      {u"C:\\App", u"D:mirn.exe", u"D:mirn.exe"},
      {u"C:\\App", u"\\mirn.exe", u"C:\\mirn.exe"},
      {u"\\\\data\\share\\App", u"\\mirn.exe", u"\\\\data\\share\\mirn.exe"},
      {u"C:\\App", u"", u"C:\\App\\"},
      {u"\\\\?\\C:\\App", u"bin/./mirn.exe", u"\\\\?\\C:\\App\\bin\\mirn.exe"},
      {u"\\\\?\\C:\\App", u"..\\mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      {u"\\\\?\\C:\\App", u"\\mirn.exe", u"\\\\?\\C:\\mirn.exe"},
  });
}

// The name is returned exactly as given, with its ".." pieces and slashes. D:mirn.exe counts as
// well, although it is not absolute, because a drive alone is a prefix.
TEST(JoinPathTest, NameWithAPrefixReplacesTheBase) {
  expect_joins({
      {u"C:\\App", u"\\\\data\\share\\mirn.exe", u"\\\\data\\share\\mirn.exe"},
      {u"C:\\App", u"//data/share/mirn.exe", u"//data/share/mirn.exe"},
      {u"C:\\App", u"\\\\.\\COM1", u"\\\\.\\COM1"},
      {u"C:\\App", u"\\\\?\\D:\\x\\..\\mirn.exe", u"\\\\?\\D:\\x\\..\\mirn.exe"},
      {u"C:\\App", u"\\\\?\\UNC\\data\\share\\mirn.exe", u"\\\\?\\UNC\\data\\share\\mirn.exe"},
      {u"C:\\App", u"\\\\?\\Volume{1}\\mirn.exe", u"\\\\?\\Volume{1}\\mirn.exe"},
      {u"C:\\App", u"D:", u"D:"},
      {u"", u"D:\\mirn.exe", u"D:\\mirn.exe"},
      // Before the verbatim rebuild: nothing of a verbatim base is kept.
      {u"\\\\?\\C:\\App", u"D:\\x\\..\\mirn.exe", u"D:\\x\\..\\mirn.exe"},
      {u"\\\\?\\C:\\App", u"D:mirn.exe", u"D:mirn.exe"},
      {u"\\\\?\\UNC\\data\\share", u"\\\\other\\share\\mirn.exe", u"\\\\other\\share\\mirn.exe"},
  });
}

// The base is cut down to its prefix and the name is added with its own separator, so C:\App and
// /mirn.exe give C:/mirn.exe. With no prefix to keep, the name stands alone.
TEST(JoinPathTest, RootedNameKeepsTheBasePrefix) {
  expect_joins({
      {u"C:\\App", u"/mirn.exe", u"C:/mirn.exe"},
      {u"C:App", u"\\mirn.exe", u"C:\\mirn.exe"},
      {u"C:", u"\\mirn.exe", u"C:\\mirn.exe"},
      {u"//data/share/App", u"\\bin\\..\\mirn.exe", u"//data/share\\bin\\..\\mirn.exe"},
      {u"\\\\.\\COM1\\x", u"\\mirn.exe", u"\\\\.\\COM1\\mirn.exe"},
      {u"\\App", u"\\mirn.exe", u"\\mirn.exe"},
      {u"App", u"/mirn.exe", u"/mirn.exe"},
      {u"", u"\\mirn.exe", u"\\mirn.exe"},
      // A base like `\\server` has no prefix, so nothing of it is kept.
      {u"\\\\server", u"\\mirn.exe", u"\\mirn.exe"},
  });
}

// No backslash is added after an empty base, after a separator of either kind or after a bare
// drive. In the last case it would change the meaning: C:mirn.exe is relative to the current
// directory of C:, while C:\mirn.exe is at its root. A bare share such as \\data\share does get
// one.
TEST(JoinPathTest, PlainJoinAddsOneBackslashAndNormalisesNothing) {
  expect_joins({
      {u"C:", u"mirn.exe", u"C:mirn.exe"},
      {u"d:", u"bin\\mirn.exe", u"d:bin\\mirn.exe"},
      {u"", u"mirn.exe", u"mirn.exe"},
      {u"C:\\App\\", u"mirn.exe", u"C:\\App\\mirn.exe"},
      {u"C:\\App/", u"mirn.exe", u"C:\\App/mirn.exe"},
      {u"C:/App", u"mirn.exe", u"C:/App\\mirn.exe"},
      {u"C:App", u"mirn.exe", u"C:App\\mirn.exe"},
      {u"App", u"mirn.exe", u"App\\mirn.exe"},
      {u"\\\\data\\share", u"mirn.exe", u"\\\\data\\share\\mirn.exe"},
      {u"\\\\.\\COM1", u"x", u"\\\\.\\COM1\\x"},
      {u"C:\\App", u"bin/mirn.exe", u"C:\\App\\bin/mirn.exe"},
      {u"C:\\App", u".\\mirn.exe", u"C:\\App\\.\\mirn.exe"},
      {u"C:\\App", u"bin//..//MiRn.EXE", u"C:\\App\\bin//..//MiRn.EXE"},
      {u"C:\\App\\.", u"..", u"C:\\App\\.\\.."},
      {u"C:\\App", u"mirn.exe\\", u"C:\\App\\mirn.exe\\"},
  });
}

// An empty name follows the plain rule and so adds at most a final backslash. The base is not
// tidied, not even a verbatim one that ends in "..".
TEST(JoinPathTest, EmptyName) {
  expect_joins({
      {u"C:\\App", u"", u"C:\\App\\"},
      {u"C:\\", u"", u"C:\\"},
      {u"C:\\App/", u"", u"C:\\App/"},
      {u"C:", u"", u"C:"},
      {u"", u"", u""},
      // The rebuild needs a name, so a verbatim base takes the plain rule.
      {u"\\\\?\\C:\\App", u"", u"\\\\?\\C:\\App\\"},
      {u"\\\\?\\C:\\App\\", u"", u"\\\\?\\C:\\App\\"},
      {u"\\\\?\\C:\\App\\.\\..", u"", u"\\\\?\\C:\\App\\.\\..\\"},
  });
}

// Windows does not resolve "." or ".." or turn slashes round in a verbatim path, so the join has
// to do it for the name. For bin\..\..\mirn.exe on \\?\C:\App it adds bin, removes bin, removes
// App and adds mirn.exe, which gives \\?\C:\mirn.exe. Repeated and trailing separators disappear
// on the way, as in "bin\".
TEST(JoinPathTest, VerbatimBaseIsRebuiltFromComponents) {
  expect_joins({
      {u"\\\\?\\C:\\App", u"mirn.exe", u"\\\\?\\C:\\App\\mirn.exe"},
      {u"\\\\?\\C:\\App\\", u"mirn.exe", u"\\\\?\\C:\\App\\mirn.exe"},
      {u"\\\\?\\C:\\App\\\\bin\\\\", u"mirn.exe", u"\\\\?\\C:\\App\\bin\\mirn.exe"},
      {u"\\\\?\\C:\\App", u"bin//mirn.exe", u"\\\\?\\C:\\App\\bin\\mirn.exe"},
      {u"\\\\?\\C:\\App", u"bin\\", u"\\\\?\\C:\\App\\bin"},
      {u"\\\\?\\C:\\App", u".", u"\\\\?\\C:\\App"},
      {u"\\\\?\\C:\\App", u"./././mirn.exe", u"\\\\?\\C:\\App\\mirn.exe"},
      {u"\\\\?\\C:\\App", u"bin\\..\\..\\mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      {u"\\\\?\\C:\\App", u"..", u"\\\\?\\C:\\"},
      // The base's own "." and ".." stay, and ".." does not remove them.
      {u"\\\\?\\C:\\App\\.\\x", u"y", u"\\\\?\\C:\\App\\.\\x\\y"},
      {u"\\\\?\\C:\\App\\..", u"..\\mirn.exe", u"\\\\?\\C:\\App\\..\\mirn.exe"},
      {u"\\\\?\\C:\\App\\.", u"..\\mirn.exe", u"\\\\?\\C:\\App\\.\\mirn.exe"},
      // In the base only `\` separates: "A/B" is one component.
      {u"\\\\?\\C:\\A/B", u"mirn.exe", u"\\\\?\\C:\\A/B\\mirn.exe"},
      {u"\\\\?\\C:\\A/B", u"..\\mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      // Case and other units are kept.
      {u"\\\\?\\C:\\App", u"Bin\\MIRN.exe", u"\\\\?\\C:\\App\\Bin\\MIRN.exe"},
  });
}

// A ".." with no name left to remove is dropped, so no number of them climbs above the drive.
// Unlike plain C:, the base \\?\C: gets a backslash before a name, but with ".." alone it stays
// without a root. A rooted name first discards the names in the base.
TEST(JoinPathTest, VerbatimRebuildStopsAtThePrefixAndRoot) {
  expect_joins({
      {u"\\\\?\\C:\\App", u"..\\..\\..\\mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      {u"\\\\?\\C:\\", u"..\\mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      {u"\\\\?\\C:", u"mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      {u"\\\\?\\C:", u"..", u"\\\\?\\C:"},
      {u"\\\\?\\C:", u"..\\mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      {u"\\\\?\\C:", u"\\mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      {u"\\\\?\\C:\\App\\bin", u"/mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      {u"\\\\?\\C:\\App\\bin", u"\\", u"\\\\?\\C:\\"},
      {u"\\\\?\\C:\\App\\bin", u"\\..\\mirn.exe", u"\\\\?\\C:\\mirn.exe"},
      {u"\\\\?\\C:\\App", u"\\\\", u"\\\\?\\C:\\"},  // `\\` alone is no prefix, only a root
  });
}

// The server and share, Volume{1} and C:x are part of the prefix, so ".." cannot remove them:
// three of them after \\?\UNC\data\share\App still end at the share.
TEST(JoinPathTest, VerbatimUncAndOtherVerbatimBases) {
  expect_joins({
      {u"\\\\?\\UNC\\data\\share\\App", u"mirn.exe", u"\\\\?\\UNC\\data\\share\\App\\mirn.exe"},
      {u"\\\\?\\UNC\\data\\share\\App", u"..\\mirn.exe", u"\\\\?\\UNC\\data\\share\\mirn.exe"},
      {u"\\\\?\\UNC\\data\\share\\App", u"..\\..\\..\\mirn.exe", u"\\\\?\\UNC\\data\\share\\mirn.exe"},
      {u"\\\\?\\UNC\\data\\share\\App", u"\\mirn.exe", u"\\\\?\\UNC\\data\\share\\mirn.exe"},
      {u"\\\\?\\UNC\\data\\share", u"mirn.exe", u"\\\\?\\UNC\\data\\share\\mirn.exe"},
      {u"\\\\?\\Volume{1}\\App", u"bin/mirn.exe", u"\\\\?\\Volume{1}\\App\\bin\\mirn.exe"},
      {u"\\\\?\\Volume{1}\\App", u"..\\..\\mirn.exe", u"\\\\?\\Volume{1}\\mirn.exe"},
      {u"\\\\?\\C:x\\App", u"..\\mirn.exe", u"\\\\?\\C:x\\mirn.exe"},
  });
}

TEST(JoinPathTest, UnpairedSurrogatesPassThrough) {
  const std::u16string lone_high(1, char16_t(0xD800));
  const std::u16string lone_low(1, char16_t(0xDFFF));
  expect_joins({
      {u"C:\\" + lone_high, lone_low + u".exe", u"C:\\" + lone_high + u"\\" + lone_low + u".exe"},
      {u"\\\\?\\C:\\" + lone_high, u"..\\" + lone_low, u"\\\\?\\C:\\" + lone_low},
  });
}

// ---------------------------------------------------------------------------
// parent_path: the install directory rule

struct ParentRow {
  std::u16string path;
  std::optional<std::u16string> expected;
};

void expect_parents(std::initializer_list<ParentRow> rows) {
  for (const ParentRow& row : rows) {
    const std::optional<Path> parent = parent_path(row.path);
    EXPECT_EQ(parent.has_value(), row.expected.has_value()) << ::testing::PrintToString(row.path);
    // The check before is an EXPECT and does not stop, so both sides must be tested before they
    // are read.
    if (parent && row.expected) {
      EXPECT_EQ(*parent, *row.expected) << ::testing::PrintToString(row.path);
    }
  }
}

TEST(ParentPathTest, RemovesTheLastComponentAndTheSeparatorsBeforeIt) {
  expect_parents({
      {u"C:\\App\\update.exe", u"C:\\App"},
      {u"C:\\App\\bin\\update.exe", u"C:\\App\\bin"},
      {u"C:/App/update.exe", u"C:/App"},
      {u"C:\\App\\\\\\update.exe", u"C:\\App"},
      {u"C:\\App/\\update.exe", u"C:\\App"},
      {u"C:\\App\\update.exe\\", u"C:\\App"},
      {u"C:\\App\\update.exe//", u"C:\\App"},
      {u"\\\\data\\share\\App\\update.exe", u"\\\\data\\share\\App"},
      {u"\\\\?\\C:\\App\\update.exe", u"\\\\?\\C:\\App"},
      {u"\\\\?\\UNC\\data\\share\\App\\update.exe", u"\\\\?\\UNC\\data\\share\\App"},
      {u"\\\\.\\COM1\\App\\update.exe", u"\\\\.\\COM1\\App"},
      {u"App\\update.exe", u"App"},
      {u"update.exe", u""},
      {u"C:update.exe", u"C:"},
      {u"C:App\\update.exe", u"C:App"},
  });
}

// The separator after the prefix is the root and is not stripped with the others, because C:
// without it would mean the current directory of the drive. The root keeps the character it was
// written with, and a run of separators there shrinks to one.
TEST(ParentPathTest, KeepsTheRoot) {
  expect_parents({
      {u"C:\\update.exe", u"C:\\"},
      {u"C:/update.exe", u"C:/"},
      {u"C:\\\\update.exe", u"C:\\"},
      {u"\\update.exe", u"\\"},
      {u"/update.exe", u"/"},
      {u"\\\\data\\share\\update.exe", u"\\\\data\\share\\"},
      {u"//data/share/update.exe", u"//data/share/"},
      {u"\\\\?\\C:\\update.exe", u"\\\\?\\C:\\"},
      {u"\\\\?\\UNC\\data\\share\\update.exe", u"\\\\?\\UNC\\data\\share\\"},
      {u"\\\\.\\COM1\\update.exe", u"\\\\.\\COM1\\"},
  });
}

// In C:\App\. the last component is App, since the dot does not count, and the parent is C:\. In
// the verbatim form the dot is itself the last component, and the parent is \\?\C:\App.
TEST(ParentPathTest, DotAndDotDot) {
  expect_parents({
      // ".." is a last component like a name.
      {u"C:\\App\\..", u"C:\\App"},
      {u"..", u""},
      {u"..\\..", u".."},
      // Outside verbatim paths "." pieces are not components.
      {u"C:\\App\\.", u"C:\\"},
      {u"C:\\App\\.\\update.exe", u"C:\\App"},
      {u"C:\\App\\.\\.\\update.exe", u"C:\\App"},
      {u"C:\\.\\update.exe", u"C:\\"},
      // In a verbatim path "." stays a component, and `/` does not separate.
      {u"\\\\?\\C:\\App\\.", u"\\\\?\\C:\\App"},
      {u"\\\\?\\C:\\App\\.\\update.exe", u"\\\\?\\C:\\App\\."},
      {u"\\\\?\\C:\\App/update.exe", u"\\\\?\\C:\\"},
  });
}

// These paths hold nothing beyond a prefix and a root. C:\. is among them because its dot is no
// component, and a verbatim path such as \\?\Volume{1} is all prefix.
TEST(ParentPathTest, NoLastComponent) {
  expect_parents({
      {u"", std::nullopt},
      {u"C:", std::nullopt},
      {u"C:\\", std::nullopt},
      {u"C:/", std::nullopt},
      {u"C:\\\\", std::nullopt},
      {u"C:\\.", std::nullopt},
      {u"\\", std::nullopt},
      {u"/", std::nullopt},
      {u"\\\\data\\share", std::nullopt},
      {u"\\\\data\\share\\", std::nullopt},
      {u"\\\\.\\COM1", std::nullopt},
      {u"\\\\?\\C:", std::nullopt},
      {u"\\\\?\\C:\\", std::nullopt},
      {u"\\\\?\\UNC\\data\\share", std::nullopt},
      {u"\\\\?\\UNC\\data\\share\\", std::nullopt},
      {u"\\\\?\\Volume{1}", std::nullopt},
  });
}

// ---------------------------------------------------------------------------
// file_name

struct FileNameRow {
  std::u16string path;
  // Absent when there is no last component, when it is "..", or when it is a "." that a verbatim
  // path keeps.
  std::optional<std::u16string> expected;
};

TEST(FileNameTest, LastComponentWhenItIsAName) {
  const FileNameRow rows[] = {
      {u"C:\\App\\mirn.exe", u"mirn.exe"},
      {u"C:\\App\\_new_mirn.exe", u"_new_mirn.exe"},
      {u"C:/App/mirn.exe", u"mirn.exe"},
      {u"C:\\App\\", u"App"},
      {u"C:\\App\\.", u"App"},
      {u"C:mirn.exe", u"mirn.exe"},
      {u"mirn.exe", u"mirn.exe"},
      {u"\\\\data\\share\\mirn.exe", u"mirn.exe"},
      {u"\\\\?\\C:\\App\\mirn.exe", u"mirn.exe"},
      {u"\\\\?\\C:\\App/mirn.exe", u"App/mirn.exe"},
      {u"C:\\App\\..", std::nullopt},
      {u"\\\\?\\C:\\App\\.", std::nullopt},
      {u"\\\\?\\C:\\App\\..", std::nullopt},
      {u"C:\\", std::nullopt},
      {u"C:", std::nullopt},
      {u"", std::nullopt},
      {u"\\\\data\\share\\", std::nullopt},
      {u"\\\\?\\UNC\\data\\share", std::nullopt},
  };
  for (const FileNameRow& row : rows) {
    const auto name = file_name(row.path);
    EXPECT_EQ(name.has_value(), row.expected.has_value()) << ::testing::PrintToString(row.path);
    if (name && row.expected) {
      EXPECT_EQ(std::u16string(*name), *row.expected) << ::testing::PrintToString(row.path);
    }
  }
}

// ---------------------------------------------------------------------------
// with_verbatim_prefix

TEST(WithVerbatimPrefixTest, EachFormOfAnAbsolutePath) {
  const struct {
    std::u16string absolute;
    std::u16string expected;
  } rows[] = {
      {u"C:\\App\\mirn.exe", u"\\\\?\\C:\\App\\mirn.exe"},
      {u"C:\\", u"\\\\?\\C:\\"},
      {u"\\\\.\\COM1", u"\\\\?\\COM1"},
      {u"\\\\.\\C:\\App", u"\\\\?\\C:\\App"},
      {u"\\\\data\\share\\App", u"\\\\?\\UNC\\data\\share\\App"},
      {u"\\\\data\\share", u"\\\\?\\UNC\\data\\share"},
      {u"\\\\?\\C:\\App", u"\\\\?\\C:\\App"},
      {u"App\\mirn.exe", u"App\\mirn.exe"},
      {u"", u""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(with_verbatim_prefix(row.absolute), row.expected) << ::testing::PrintToString(row.absolute);
  }
}

// ---------------------------------------------------------------------------
// to_platform_path, against the in-memory Windows (current directory
// C:\Users\tester)

class PlatformPathTest : public FakeWindowsTest {
 protected:
  struct Row {
    std::u16string path;
    std::u16string expected;
  };

  // Rows that must come back as they are, without asking Windows.
  static void expect_unchanged(std::initializer_list<std::u16string> paths) {
    for (const std::u16string& path : paths) {
      // Cleared for each path, so that the count below belongs to this path alone.
      fake::clear_log();
      const Result<Path> converted = to_platform_path(path);
      // An ASSERT here leaves only this helper: the remaining paths are skipped, but the test that
      // called it goes on.
      ASSERT_TRUE(converted.ok()) << ::testing::PrintToString(path);
      EXPECT_EQ(*converted, path);
      EXPECT_EQ(fake::count("GetFullPathNameW"), 0u) << ::testing::PrintToString(path);
    }
  }

  // Rows made absolute by GetFullPathNameW of the path itself.
  static void expect_converted(std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
      fake::clear_log();
      const Result<Path> converted = to_platform_path(row.path);
      ASSERT_TRUE(converted.ok()) << ::testing::PrintToString(row.path);
      EXPECT_EQ(*converted, row.expected) << ::testing::PrintToString(row.path);
      // At least one call, not exactly one: a result longer than the first buffer needs another
      // call with a larger one.
      EXPECT_GE(fake::count("GetFullPathNameW"), 1u) << ::testing::PrintToString(row.path);
      // Each of these calls must get the path as the caller gave it, with nothing joined, cut or
      // prefixed beforehand.
      for (const std::u16string& subject : fake::subjects("GetFullPathNameW")) {
        EXPECT_EQ(subject, row.path);
      }
    }
  }
};

TEST_F(PlatformPathTest, NulInsideIsInvalidInput) {
  // Built by count, because the literal u"\0" would be read as an empty string.
  const std::u16string nul(1, u'\0');
  // Windows would stop reading at the NUL and act on a shorter path. The rows put it at the start,
  // in the middle and at the end, also in verbatim and short drive paths, which would otherwise be
  // returned without any call.
  const std::u16string paths[] = {
      u"C:\\App" + nul + u"mirn.exe",
      nul,
      u"mirn.exe" + nul,
      nul + u"\\\\?\\C:\\App",
      u"\\\\?\\C:\\App" + nul,
      u"C:\\" + std::u16string(300, u'a') + nul,
  };
  for (const std::u16string& path : paths) {
    const Result<Path> converted = to_platform_path(path);
    ASSERT_FALSE(converted.ok()) << ::testing::PrintToString(path);
    EXPECT_FALSE(converted.error().is_os());
    EXPECT_EQ(converted.error().kind, ErrorKind::InvalidInput);
    EXPECT_STREQ(converted.error().text, "strings passed to WinAPI cannot contain NULs");
  }
  // The log is not cleared between the paths, so this one count covers them all.
  EXPECT_EQ(fake::count("GetFullPathNameW"), 0u) << fake::log_text();
}

TEST_F(PlatformPathTest, ShortQualifiedAndVerbatimPathsStayAsTheyAre) {
  const std::u16string long_tail(300, u'a');
  // The tests here are looser than those of parse_prefix: any unit before the colon will do, as in
  // 1:\App, and two separators are enough, as in \\server, though neither has a prefix there.
  // Pieces such as ".." also stay in these short paths.
  expect_unchanged({
      u"",
      u"\\\\?\\C:\\App\\..\\mirn.exe",
      u"\\\\?\\C:\\" + long_tail,
      u"\\\\?\\UNC\\data\\share\\" + long_tail,
      u"\\\\?\\pipe/x",
      u"\\??\\C:\\App\\mirn.exe",
      u"\\??\\C:\\" + long_tail,
      // A unit and a colon, then the end or a separator.
      u"C:",
      u"C:\\",
      u"C:\\App\\mirn.exe",
      u"c:/App/../mirn.exe",
      u"C:\\App\\.\\\\mirn.exe",
      u"1:\\App",
      u"\u00E9:",
      // Two separators of any kind.
      u"\\\\data\\share\\App\\mirn.exe",
      u"//data/share/App",
      u"\\/data\\share",
      u"\\\\.\\COM1",
      u"\\\\server",
      u"//?/C:/App",
  });
}

TEST_F(PlatformPathTest, ShortLimitIsBelow248UnitsWithTheNul) {
  const std::u16string at_247 = u"C:\\" + std::u16string(243, u'a');  // 246 units, 247 with the NUL
  const std::u16string at_248 = u"C:\\" + std::u16string(244, u'a');  // 247 units, 248 with the NUL
  const std::u16string unc_248 = u"\\\\data\\share\\" + std::u16string(234, u'b');
  // The sizes are asserted first because the two checks below are one unit apart, and a miscounted
  // filler would test the wrong side of the limit.
  ASSERT_EQ(at_247.size(), 246u);
  ASSERT_EQ(at_248.size(), 247u);
  ASSERT_EQ(unc_248.size(), 247u);
  expect_unchanged({at_247});
  expect_converted({
      {at_248, u"\\\\?\\" + at_248},
      {unc_248, u"\\\\?\\UNC\\data\\share\\" + std::u16string(234, u'b')},
  });
}

TEST_F(PlatformPathTest, RelativeAndRootedPathsAreMadeAbsoluteAndVerbatim) {
  // Gives D: a directory of its own, so that D:mirn.exe can be told apart from a path made
  // absolute on the current drive.
  fake::set_drive_directory(u'D', u"D:\\work");
  // Length plays no part here: even "." is converted, since what it means depends on the current
  // directory. The dots and slashes must be gone before the prefix is added, because a verbatim
  // path is taken literally; .\a\..\b therefore ends as b in the current directory.
  expect_converted({
      {u"mirn.exe", u"\\\\?\\C:\\Users\\tester\\mirn.exe"},
      {u"bin/mirn.exe", u"\\\\?\\C:\\Users\\tester\\bin\\mirn.exe"},
      {u".", u"\\\\?\\C:\\Users\\tester"},
      {u"..\\mirn.exe", u"\\\\?\\C:\\Users\\mirn.exe"},
      {u".\\a\\..\\b", u"\\\\?\\C:\\Users\\tester\\b"},
      // Rooted: on the current drive.
      {u"\\App\\mirn.exe", u"\\\\?\\C:\\App\\mirn.exe"},
      {u"/App/mirn.exe", u"\\\\?\\C:\\App\\mirn.exe"},
      {u"\\", u"\\\\?\\C:\\"},
      // Drive-relative: against that drive's current directory.
      {u"C:mirn.exe", u"\\\\?\\C:\\Users\\tester\\mirn.exe"},
      {u"D:mirn.exe", u"\\\\?\\D:\\work\\mirn.exe"},
  });
}

TEST_F(PlatformPathTest, LongPathsGetTheVerbatimPrefixOfTheirForm) {
  // 250 units put each of these paths over the limit, even after the short head C:\, which makes
  // 253.
  const std::u16string name(250, u'n');
  const std::u16string huge(600, u'h');  // longer than the first 512-unit buffer
  // C:/App/../ and the name come back without App, because the full path is formed before the
  // prefix goes on. The huge name makes 16 + 600 = 616 units with the current directory, which the
  // first buffer cannot hold, so the longer result has to arrive whole.
  expect_converted({
      {u"C:\\" + name, u"\\\\?\\C:\\" + name},
      {u"C:/App/../" + name, u"\\\\?\\C:\\" + name},
      {u"C:\\App\\.\\" + name, u"\\\\?\\C:\\App\\" + name},
      {u"\\\\data\\share\\" + name, u"\\\\?\\UNC\\data\\share\\" + name},
      {u"//data/share/App/" + name, u"\\\\?\\UNC\\data\\share\\App\\" + name},
      {u"\\\\.\\" + name, u"\\\\?\\" + name},
      {name, u"\\\\?\\C:\\Users\\tester\\" + name},
      {huge, u"\\\\?\\C:\\Users\\tester\\" + huge},
      {u"C:\\" + huge, u"\\\\?\\C:\\" + huge},
  });
}

TEST_F(PlatformPathTest, UnpairedSurrogatesSurviveTheConversion) {
  const std::u16string high(1, char16_t(0xD800));
  // The short drive path is returned as it is, while the relative one below has to go through
  // GetFullPathNameW; the lone unit must survive both ways.
  expect_unchanged({u"C:\\App\\" + high});
  expect_converted({{high + u".exe", u"\\\\?\\C:\\Users\\tester\\" + high + u".exe"}});
}

TEST_F(PlatformPathTest, FullPathFailureIsItsOsError) {
  // Set for all calls, so the conversion cannot succeed through a repeated one. The code must
  // arrive unchanged in the result, unlike the error for a NUL, which carries a text and no system
  // code.
  fake::fail("GetFullPathNameW", 123).always();
  const Result<Path> converted = to_platform_path(u"mirn.exe");
  ASSERT_FALSE(converted.ok());
  EXPECT_TRUE(converted.error().has_code(123));
}

}  // namespace
