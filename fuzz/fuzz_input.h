// Shared pieces of the fuzz targets: turning the fuzzer's bytes into the
// strings the updater handles, and the check that stops a run on a broken
// property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Stops the run with the property that failed; libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(condition)                                       \
  do {                                                              \
    if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition); \
  } while (false)

// UTF-16 for failure messages: every unit as \uXXXX outside printable ASCII.
inline std::string show(std::u16string_view text) {
  std::string out;
  for (const char16_t u : text) {
    if (u >= 0x20 && u < 0x7F) {
      out += static_cast<char>(u);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(u));
      out += buffer;
    }
  }
  return out;
}

// Reads the fuzzer's bytes front to back.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }

  // One UTF-16 unit per two bytes, little-endian: any unit at all.
  std::u16string raw_units() {
    std::u16string out;
    while (end_ - p_ >= 2) {
      out += static_cast<char16_t>(p_[0] | (p_[1] << 8));
      p_ += 2;
    }
    p_ = end_;
    return out;
  }

  // Path-like text up to the next 0xFE byte (or the end). Most bytes pick a
  // unit from the alphabet that the path rules care about; 0xFF takes the
  // next two bytes as a raw unit, so every unit stays reachable.
  std::u16string path_text() {
    static constexpr char16_t kAlphabet[] = {
        u'\\', u'/', u'?', u'.', u':', u'C', u'c', u'D', u'U',  u'N',   u'a',   u'b',   u' ',   u'\t',  u'"',   u'*',
        u'e',  u'x', u'm', u'i', u'r', u'n', u'_', u'w', u'\0', 0xD800, 0xDC00, 0xD83D, 0xDE00, 0x00E9, 0x4E2D, u'1'};
    std::u16string out;
    while (p_ != end_) {
      const std::uint8_t b = *p_++;
      if (b == 0xFE) break;
      if (b == 0xFF && end_ - p_ >= 2) {
        out += static_cast<char16_t>(p_[0] | (p_[1] << 8));
        p_ += 2;
        continue;
      }
      // Printable ASCII bytes stand for themselves, so that dictionary words
      // ("mirn.exe", "\\?\UNC\") arrive as written.
      if (b >= 0x20 && b < 0x7F) {
        out += static_cast<char16_t>(b);
      } else {
        out += kAlphabet[b % (sizeof kAlphabet / sizeof kAlphabet[0])];
      }
    }
    return out;
  }

  // Path-like pieces, one per 0xFE-separated run, at most `limit`.
  std::vector<std::u16string> pieces(std::size_t limit) {
    std::vector<std::u16string> out;
    while (!empty() && out.size() < limit) out.push_back(path_text());
    return out;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

inline bool starts_with(std::u16string_view text, std::u16string_view start) {
  return text.substr(0, start.size()) == start;
}

inline bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Code points of UTF-16, an unpaired surrogate standing for itself.
inline std::vector<char32_t> code_points(std::u16string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                    (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// Decodes strictly valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF); false on anything else. Written apart from the
// updater's own decoder on purpose.
inline bool decode_valid_utf8(std::string_view text, std::vector<char32_t>* out = nullptr) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
      n = 1, c = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2, c = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3, c = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4, c = b0 & 0x07u;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3Fu);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (out) out->push_back(c);
    i += n;
  }
  return true;
}

}  // namespace fuzz
