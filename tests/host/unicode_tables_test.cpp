// Checks the generated property tables against the Unicode Character Database
// they were made from, for every code point.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/unicode_tables.h"

namespace {

// One past the last code point, U+10FFFF. It sizes the expected vectors and bounds the comparison
// loop, so surrogates and unassigned code points are compared too.
constexpr char32_t kCodePoints = 0x110000;
const std::filesystem::path kUcd = "/usr/share/unicode";

// Keeps empty fields so that positions stay fixed: "a;;b" gives "a", "" and "b". An empty line
// still gives one empty field, so callers check the count before they index.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at = line.find(separator); at != std::string::npos; at = line.find(separator, start)) {
    fields.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// The early return matters for blank text: substr would throw if it were given npos as its start.
std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// std::stoul throws when the text does not start with a number, so callers drop blank and short
// lines first.
char32_t hex(const std::string& text) { return static_cast<char32_t>(std::stoul(text, nullptr, 16)); }

// Printable per code point from UnicodeData.txt's general categories; code
// points it does not list are unassigned (Cn) and so not printable.
std::vector<bool> printable_from_unicode_data() {
  std::vector<bool> printable(kCodePoints, false);
  std::ifstream data(kUcd / "UnicodeData.txt");
  std::string line;
  char32_t range_first = 0;
  while (std::getline(data, line)) {
    const std::vector<std::string> fields = split(line, ';');
    if (fields.size() < 3) continue;
    const char32_t code = hex(fields[0]);
    const std::string& name = fields[1];
    const std::string& category = fields[2];
    // A large block is listed as two lines, its first and its last code point. The first line only
    // records where the block starts; the second fills the whole block with its own category.
    if (name.ends_with(", First>")) {
      range_first = code;
      continue;
    }
    const char32_t first = name.ends_with(", Last>") ? range_first : code;
    // Of the space separators only U+0020 counts as printable, so U+00A0, also Zs, gives false.
    const bool shown = category == "Zs" ? code == U' '
                                        : category != "Cc" && category != "Cf" && category != "Cs" &&
                                              category != "Co" && category != "Zl" && category != "Zp";
    for (char32_t c = first; c <= code; ++c) printable[c] = shown;
  }
  return printable;
}

// Collects one property from a file whose lines look like "0300..036F ; Name # remark". Code
// points without a matching line stay false, and a file that cannot be opened gives all false.
std::vector<bool> property_from(const std::string& file, const std::string& property) {
  std::vector<bool> has(kCodePoints, false);
  std::ifstream data(kUcd / file);
  std::string line;
  while (std::getline(data, line)) {
    // Cut the remark before splitting, so that a semicolon inside it cannot add fields. Without a
    // '#', find gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    const std::vector<std::string> fields = split(line, ';');
    // One file can list several properties, so the name must match exactly once trimmed. The count
    // check also drops blank and remark-only lines before hex sees them.
    if (fields.size() < 2 || trim(fields[1]) != property) continue;
    const std::string span = trim(fields[0]);
    const std::size_t dots = span.find("..");
    // "0300..036F" gives 0x300 and 0x36F, both included. For a single code point dots is npos, so
    // the whole span is parsed and last equals first.
    const char32_t first = hex(span.substr(0, dots));
    const char32_t last = dots == std::string::npos ? first : hex(span.substr(dots + 2));
    for (char32_t c = first; c <= last; ++c) has[c] = true;
  }
  return has;
}

void expect_matches(const std::vector<bool>& expected, bool (*lookup)(char32_t), const char* what) {
  int mismatches = 0;
  for (char32_t c = 0; c < kCodePoints; ++c) {
    if (lookup(c) != expected[c]) {
      ADD_FAILURE() << what << " differs at U+" << std::hex << static_cast<unsigned>(c) << ": table says " << lookup(c);
      if (++mismatches == 20) return;  // enough to see the pattern
    }
  }
}

// A skip in SetUp keeps the test body from running. Only UnicodeData.txt is looked for, also on
// behalf of the tests that read the other files.
class UnicodeTablesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kUcd / "UnicodeData.txt")) GTEST_SKIP() << "no Unicode data in " << kUcd;
  }
};

TEST_F(UnicodeTablesTest, PrintableMatchesGeneralCategories) {
  expect_matches(printable_from_unicode_data(), is_printable, "is_printable");
}

TEST_F(UnicodeTablesTest, GraphemeExtendMatchesDerivedCoreProperties) {
  expect_matches(property_from("DerivedCoreProperties.txt", "Grapheme_Extend"), is_grapheme_extend,
                 "is_grapheme_extend");
}

TEST_F(UnicodeTablesTest, WhiteSpaceMatchesPropList) {
  expect_matches(property_from("PropList.txt", "White_Space"), is_white_space, "is_white_space");
}

// A few landmarks that hold whatever data is installed, so the tables are
// checked even where the database is missing.
TEST(UnicodeTablesLandmarks, KnownCharacters) {
  struct Row {
    char32_t c;
    bool printable, extend, space;
  };
  // The rows include cases where the properties part ways: U+200C extends a grapheme but is not
  // printable, U+0301 is both, and U+0085 is white space but not printable.
  const Row rows[] = {
      {U' ', true, false, true},     {U'a', true, false, false},      {0x7F, false, false, false},
      {0x85, false, false, true},    {0xA0, false, false, true},      {0x301, true, true, false},
      {0x200B, false, false, false}, {0x200C, false, true, false},    {0x2028, false, false, true},
      {0x3000, false, false, true},  {0x4E00, true, false, false},    {0xD800, false, false, false},
      {0xE000, false, false, false}, {0xFFFD, true, false, false},    {0x1F600, true, false, false},
      {0xE0100, true, true, false},  {0x10FFFF, false, false, false},
  };
  for (const Row& row : rows) {
    // The expectations below are shared by all rows, so the trace tells which code point failed.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(row.c));
    EXPECT_EQ(is_printable(row.c), row.printable);
    EXPECT_EQ(is_grapheme_extend(row.c), row.extend);
    EXPECT_EQ(is_white_space(row.c), row.space);
  }
}

}  // namespace
