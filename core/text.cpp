/*
 * Converts text between UTF-16 and UTF-8 one code point at a time, and formats integers in
 * decimal. Each conversion loops over a decoder, which returns a value and the length it consumed,
 * and passes the value to the matching encoder. The decoders need a position inside the text and
 * consume at least one unit even of bad input, so the loops end.
 */
#include "core/text.h"

namespace {

// Converts UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, or fails
// the conversion when `strict`.
bool convert(std::u16string_view text, bool strict, std::string& out) {
  // One byte per unit is exact for ASCII; other text takes up to three and may grow the string.
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedUnits d = decode_utf16(text, i);
    i += d.length;
    // `out` keeps what was converted so far; to_utf8_strict() discards it.
    if (d.unpaired && strict) return false;
    append_utf8(out, d.unpaired ? 0xFFFD : d.code_point);
  }
  return true;
}

}  // namespace

DecodedUnits decode_utf16(std::u16string_view text, std::size_t pos) {
  const char16_t u = text[pos];
  if (is_high_surrogate(u) && pos + 1 < text.size() && is_low_surrogate(text[pos + 1])) {
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    const char32_t c =
        0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(text[pos + 1]) - 0xDC00);
    return {c, 2, false};
  }
  return {u, 1, is_surrogate(u)};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<std::string> to_utf8_strict(std::u16string_view text) {
  std::string out;
  if (!convert(text, true, out)) return std::nullopt;
  return out;
}

std::string to_utf8_lossy(std::u16string_view text) {
  std::string out;
  convert(text, false, out);
  return out;
}

std::size_t utf8_sequence_length(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if (b < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and leads above F4 only values past 10FFFF.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

Decoded decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  // The payload bits of the lead byte and the smallest value each length may
  // encode (anything below is an overlong form), by sequence length.
  constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  const std::size_t length = utf8_sequence_length(text[pos]);
  // Consuming one byte lets the bytes after a broken lead be decoded on their own.
  if (length == 0 || pos + length > text.size()) return {0xFFFD, 1};
  char32_t c = b0 & kLeadMask[length];
  const char32_t min = kMinimum[length];
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum 0x800, and ED A0 80 to the surrogate D800;
  // both are rejected.
  if (c < min || c > 0x10FFFF || is_surrogate(c)) return {0xFFFD, 1};
  return {c, length};
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result, as no sequence yields more units than it has bytes.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    pos += d.length;
    char16_t units[2];
    out.append(units, encode_utf16(d.code_point, units));
  }
  return out;
}

std::size_t encode_utf16(char32_t c, char16_t* units) {
  if (c < 0x10000) {
    units[0] = static_cast<char16_t>(c);
    return 1;
  }
  const char32_t v = c - 0x10000;
  units[0] = static_cast<char16_t>(0xD800 + (v >> 10));
  units[1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
  return 2;
}

std::string decimal(long long value) {
  char digits[24];
  std::size_t n = 0;
  // Negating as unsigned avoids the overflow that the smallest long long would cause.
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  // Runs at least once, so zero gives "0"; digits come out lowest first and are reversed below.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::string out;
  if (value < 0) out += '-';
  while (n > 0) out += digits[--n];
  return out;
}
