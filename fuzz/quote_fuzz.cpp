// The quoting rule of the detailed rendering (quote_text, quote_wide).
//
// The result starts and ends with a quotation mark, is valid UTF-8, holds no
// raw control character or line break, and reads back (undoing the escapes)
// to exactly the text that went in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "core/errors.h"
#include "core/text.h"

namespace {

bool is_raw_control_or_break(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// Undoes the escapes of a quoted text; nullopt when it is not well formed.
// `wide` allows \' (quote_wide escapes the single quotation mark).
std::optional<std::vector<char32_t>> unquote(const std::vector<char32_t>& quoted, bool wide) {
  if (quoted.size() < 2 || quoted.front() != U'"' || quoted.back() != U'"') return std::nullopt;
  std::vector<char32_t> out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const char32_t c = quoted[i];
    if (c == U'"') return std::nullopt;  // a bare quotation mark inside
    if (c != U'\\') {
      out.push_back(c);
      continue;
    }
    if (++i + 1 > quoted.size() - 1) return std::nullopt;
    switch (quoted[i]) {
      case U'\\':
        out.push_back(U'\\');
        break;
      case U'"':
        out.push_back(U'"');
        break;
      case U't':
        out.push_back(U'\t');
        break;
      case U'r':
        out.push_back(U'\r');
        break;
      case U'n':
        out.push_back(U'\n');
        break;
      case U'0':
        out.push_back(U'\0');
        break;
      case U'\'':
        if (!wide) return std::nullopt;
        out.push_back(U'\'');
        break;
      case U'u': {
        if (++i >= quoted.size() - 1 || quoted[i] != U'{') return std::nullopt;
        char32_t value = 0;
        std::size_t digits = 0;
        for (++i; i < quoted.size() - 1 && quoted[i] != U'}'; ++i) {
          const char32_t d = quoted[i];
          // Lowercase hexadecimal without leading zeros.
          if (d >= U'0' && d <= U'9') {
            value = value * 16 + (d - U'0');
          } else if (d >= U'a' && d <= U'f') {
            value = value * 16 + (d - U'a' + 10);
          } else {
            return std::nullopt;
          }
          if (digits == 0 && d == U'0' && i + 1 < quoted.size() && quoted[i + 1] != U'}') return std::nullopt;
          if (++digits > 6) return std::nullopt;
        }
        if (digits == 0 || i >= quoted.size() - 1) return std::nullopt;
        out.push_back(value);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void check_quoted(const std::string& quoted, const std::vector<char32_t>& expected, bool wide) {
  std::vector<char32_t> points;
  FUZZ_CHECK(fuzz::decode_valid_utf8(quoted, &points));
  for (const char32_t c : points) FUZZ_CHECK(!is_raw_control_or_break(c));
  const auto back = unquote(points, wide);
  if (!back || *back != expected) std::fprintf(stderr, "quoted: %s\n", quoted.c_str());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As UTF-8 bytes: invalid bytes are read as U+FFFD, like the renderer does.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<char32_t> expected;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_utf8(bytes, pos);
    FUZZ_CHECK(d.length >= 1 && pos + d.length <= bytes.size());
    expected.push_back(d.code_point);
    pos += d.length;
  }
  check_quoted(quote_text(bytes), expected, false);

  // As UTF-16 units, unpaired surrogates included.
  fuzz::Input in(data, size);
  const std::u16string units = in.raw_units();
  check_quoted(quote_wide(units), fuzz::code_points(units), true);
  return 0;
}
