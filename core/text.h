// Conversions between the UTF-16 of Windows and the UTF-8 of messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The surrogate ranges of UTF-16: a high (first) half D800-DBFF, a low
// (second) half DC00-DFFF. A unit of either range without its partner is an
// unpaired surrogate, which Windows names may hold and UTF-8 cannot.
constexpr bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
constexpr bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One character of UTF-16 at text[pos]: the scalar value of a surrogate pair
// (length 2), or the unit itself (length 1), `unpaired` when that unit is a
// surrogate without its partner.
struct DecodedUnits {
  char32_t code_point;
  std::size_t length;
  bool unpaired;
};
DecodedUnits decode_utf16(std::u16string_view text, std::size_t pos);

// UTF-16 to UTF-8; nullopt when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8_strict(std::u16string_view text);

// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD: the
// display form of a path in every message.
std::string to_utf8_lossy(std::u16string_view text);

// UTF-8 to UTF-16. Each invalid byte becomes U+FFFD.
std::u16string to_utf16(std::string_view text);

// Decodes one UTF-8 scalar value at text[pos]; returns the code point and its
// length in bytes, or U+FFFD and 1 for an invalid or incomplete sequence.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
Decoded decode_utf8(std::string_view text, std::size_t pos);

// The length of the UTF-8 sequence that a lead byte starts (1 to 4), or 0
// for a byte that starts none (a continuation byte or an invalid one).
std::size_t utf8_sequence_length(char lead);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Writes the UTF-16 encoding of a scalar value (one unit, or a surrogate
// pair) to `units`, which has room for two; returns how many units.
std::size_t encode_utf16(char32_t code_point, char16_t* units);

// Decimal text of a signed or unsigned number.
std::string decimal(long long value);
