// Conversions between UTF-16 and UTF-8, and decimal text.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace {

// Built from a number because a string literal cannot name a surrogate by a universal escape. Each
// is the lowest of its half, so kHigh + kLow is U+10000.
const std::u16string kHigh(1, char16_t(0xD800));
const std::u16string kLow(1, char16_t(0xDC00));
const std::string kReplacement = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------
// UTF-16 to UTF-8

struct ToUtf8Row {
  std::u16string text;
  std::optional<std::string> strict;  // nullopt: the strict conversion fails
  std::string lossy;
};

// Runs each row through both conversions and prints the input with a failure, since the rows share
// these lines and the line number cannot tell them apart.
void expect_to_utf8(std::initializer_list<ToUtf8Row> rows) {
  for (const ToUtf8Row& row : rows) {
    const std::optional<std::string> strict = to_utf8_strict(row.text);
    EXPECT_EQ(strict, row.strict) << ::testing::PrintToString(row.text);
    EXPECT_EQ(to_utf8_lossy(row.text), row.lossy) << ::testing::PrintToString(row.text);
  }
}

// The rows sit on both sides of a change of length: U+007F takes one byte, U+0080 two, U+07FF two,
// U+0800 three. U+D7FF and U+E000 border the surrogate range. The NUL row gives a count of 1, as a
// literal passed by pointer would end at the NUL and test an empty string.
TEST(ToUtf8Test, ScalarValuesAtEveryLengthBoundary) {
  expect_to_utf8({
      {u"", "", ""},
      {u"mirn.exe", "mirn.exe", "mirn.exe"},
      {std::u16string(1, u'\0'), std::string(1, '\0'), std::string(1, '\0')},
      {u"\u007F", "\x7F", "\x7F"},
      {u"\u0080", "\xC2\x80", "\xC2\x80"},
      {u"\u00E9", "\xC3\xA9", "\xC3\xA9"},
      {u"\u07FF", "\xDF\xBF", "\xDF\xBF"},
      {u"\u0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {u"\uD7FF", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {u"\uE000", "\xEE\x80\x80", "\xEE\x80\x80"},
      {u"\uFFFD", kReplacement, kReplacement},
      {u"\uFFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
  });
}

// U+1F600 is D83D DE00 in UTF-16: 0x10000 + (0x3D << 10) + 0x200. The last row's bytes are split
// into two literals because a hex escape runs on over hex digits, so a b straight after the 80
// would become part of it.
TEST(ToUtf8Test, SurrogatePairsAreOneSupplementaryCharacter) {
  expect_to_utf8({
      {u"\U00010000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {u"a\U00020000b",
       "a\xF0\xA0\x80\x80"
       "b",
       "a\xF0\xA0\x80\x80"
       "b"},
  });
}

// After an unpaired high half the next unit must be looked at afresh: in kHigh + kHigh + kLow the
// first gives a replacement and the second still pairs, to F0 90 80 80.
TEST(ToUtf8Test, UnpairedSurrogatesFailStrictAndBecomeReplacementLossy) {
  const std::u16string last_high(1, char16_t(0xDBFF));
  const std::u16string last_low(1, char16_t(0xDFFF));
  expect_to_utf8({
      {kHigh, std::nullopt, kReplacement},
      {kLow, std::nullopt, kReplacement},
      {last_high, std::nullopt, kReplacement},
      {last_low, std::nullopt, kReplacement},
      {u"C:\\" + kHigh + u".exe", std::nullopt, "C:\\" + kReplacement + ".exe"},
      // A low surrogate before a high one is two unpaired halves.
      {kLow + kHigh, std::nullopt, kReplacement + kReplacement},
      {kHigh + kHigh + kLow, std::nullopt, kReplacement + "\xF0\x90\x80\x80"},
      {kHigh + kLow + kLow, std::nullopt, "\xF0\x90\x80\x80" + kReplacement},
      {u"\U0001F600" + kHigh, std::nullopt, "\xF0\x9F\x98\x80" + kReplacement},
      {kHigh + u"a" + kLow, std::nullopt, kReplacement + "a" + kReplacement},
  });
}

// ---------------------------------------------------------------------------
// UTF-8 to UTF-16

struct ToUtf16Row {
  std::string text;
  std::u16string expected;
};

// After a bad lead byte decoding goes on one byte later: E4 B8 followed by a gives one replacement
// for E4, one for B8 and then the a, so valid text behind a broken sequence is not swallowed.
TEST(ToUtf16Test, ValidAndInvalidBytes) {
  const std::u16string r = u"\uFFFD";
  const ToUtf16Row rows[] = {
      {"", u""},
      {"mirn.exe", u"mirn.exe"},
      {std::string(1, '\0'), std::u16string(1, u'\0')},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE4\xB8\xAD", u"\u4E2D"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      // Each invalid byte gives one replacement character.
      {"\xFF", r},
      {"\x80", r},
      {"\xC3", r},
      {"\xC3"
       "a",
       r + u"a"},
      {"\xE4\xB8", r + r},
      {"\xE4\xB8"
       "a",
       r + r + u"a"},
      {"\xF0\x9F\x98", r + r + r},
      {"\xC0\x80", r + r},                  // overlong NUL
      {"\xC1\xBF", r + r},                  // overlong
      {"\xE0\x80\x80", r + r + r},          // overlong
      {"\xF0\x80\x80\x80", r + r + r + r},  // overlong
      {"\xED\xA0\x80", r + r + r},          // an encoded surrogate
      {"\xED\xBF\xBF", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80\x80\x80", r + r + r + r},
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
      {"\xFF"
       "a\xC3\xA9",
       r + u"a\u00E9"},
      {"a\x80\x80"
       "b",
       u"a" + r + r + u"b"},
  };
  for (const ToUtf16Row& row : rows) {
    EXPECT_EQ(to_utf16(row.text), row.expected) << ::testing::PrintToString(row.text);
  }
}

struct DecodeRow {
  std::string text;
  std::size_t pos;
  char32_t code_point;
  // Bytes used up at pos. It alone tells an error (U+FFFD, length 1) from a real replacement
  // character (U+FFFD, length 3).
  std::size_t length;
};

TEST(DecodeUtf8Test, OneValueAtAPosition) {
  const DecodeRow rows[] = {
      {"a", 0, U'a', 1},
      {"a\xC3\xA9", 1, U'\u00E9', 2},
      {"ab\xF0\x9F\x98\x80", 2, U'\U0001F600', 4},
      {"\xC3\xA9", 1, 0xFFFD, 1},   // a continuation byte on its own
      {"a\xE4\xB8", 1, 0xFFFD, 1},  // cut short by the end of the text
      {"\xE4\xB8\xAD", 0, U'\u4E2D', 3},
      {"\xED\x9F\xBF", 0, U'\uD7FF', 3},
      {"\xED\xA0\x80", 0, 0xFFFD, 1},
      {"\xEF\xBF\xBD", 0, 0xFFFD, 3},  // a real replacement character
  };
  for (const DecodeRow& row : rows) {
    const Decoded decoded = decode_utf8(row.text, row.pos);
    EXPECT_EQ(static_cast<std::uint32_t>(decoded.code_point), static_cast<std::uint32_t>(row.code_point))
        << ::testing::PrintToString(row.text) << " at " << row.pos;
    EXPECT_EQ(decoded.length, row.length) << ::testing::PrintToString(row.text) << " at " << row.pos;
  }
}

// ---------------------------------------------------------------------------
// Round trips over every scalar value

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Builds the expected UTF-16 without the conversions under test. The caller must pass a scalar
// value up to 0x10FFFF: a surrogate would come out as a lone half.
std::u16string utf16_of(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  const char32_t v = c - 0x10000;
  // For U+1F600, v is 0xF600: v >> 10 is 0x3D, giving D83D, and the low ten bits are 0x200, giving
  // DE00. The largest v, 0xFFFFF, gives DBFF DFFF.
  return {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
}

TEST(RoundTripTest, EveryScalarValueEncodesAndDecodesBack) {
  std::u16string all;
  std::string bytes;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_surrogate(c)) continue;
    // append_utf8 adds to the text, so the bytes of the value before must go first.
    bytes.clear();
    append_utf8(bytes, c);
    const std::size_t expected_length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    const Decoded decoded = decode_utf8(bytes, 0);
    // A plain test instead of an expectation for each of more than a million values; FAIL stops at
    // the first bad one.
    if (bytes.size() != expected_length || decoded.code_point != c || decoded.length != bytes.size()) {
      FAIL() << "U+" << std::hex << static_cast<std::uint32_t>(c) << ": " << ::testing::PrintToString(bytes)
             << " decodes to U+" << static_cast<std::uint32_t>(decoded.code_point) << " of length " << decoded.length;
    }
    all += utf16_of(c);
  }
  const std::optional<std::string> utf8 = to_utf8_strict(all);
  // Must end the test on failure, as the lines below dereference utf8.
  ASSERT_TRUE(utf8.has_value());
  EXPECT_EQ(to_utf8_lossy(all), *utf8);
  EXPECT_EQ(to_utf16(*utf8), all);
}

TEST(RoundTripTest, LossyTextComesBackWithReplacementCharacters) {
  // kHigh stands before the D83D of U+1F600 and kLow after its DE00, so the pair must survive
  // between two unpaired halves.
  const std::u16string path = u"C:\\App\\" + kHigh + u"\U0001F600" + kLow + u".exe";
  EXPECT_EQ(to_utf16(to_utf8_lossy(path)), u"C:\\App\\\uFFFD\U0001F600\uFFFD.exe");
}

// ---------------------------------------------------------------------------
// decimal

TEST(DecimalTest, SignedValues) {
  // The magnitude of LLONG_MIN is one more than LLONG_MAX, so a conversion that negates the value
  // as a long long would overflow. 4294967295 shows a cut to 32 signed bits, which would print -1.
  const struct {
    long long value;
    const char* text;
  } rows[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {101, "101"},
      {1920, "1920"},
      {-2147483648LL, "-2147483648"},
      {4294967295LL, "4294967295"},
      {LLONG_MAX, "9223372036854775807"},
      {LLONG_MIN, "-9223372036854775808"},
  };
  for (const auto& row : rows) EXPECT_EQ(decimal(row.value), row.text) << row.value;
}

}  // namespace
