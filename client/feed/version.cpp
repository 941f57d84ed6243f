/*
 * Turns a dotted version text into a list of numbers and orders two such lists. Neither function
 * keeps state, and an accepted list is never empty.
 */
#include "client/feed/version.h"

#include "client/platform/platform.h"

Result<Version> parse_version(std::string_view text) {
  const Error invalid = Error::os(win::ERROR_INVALID_DATA);
  Version parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = pos;
    std::uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      // Nine digits reach at most 999999999, which fits 32 bits; a tenth may wrap the value but is
      // refused here at once.
      if (++pos - start > kMaxVersionPartDigits) return invalid;
    }
    const std::size_t digits = pos - start;
    // No digits covers the empty text, "1..2" and a trailing dot as in "1.".
    if (digits == 0 || (digits > 1 && text[start] == '0')) return invalid;
    parts.push_back(value);
    if (parts.size() > kMaxVersionParts) return invalid;
    if (pos == text.size()) return parts;
    if (text[pos] != '.') return invalid;
    ++pos;
  }
}

int compare_versions(const Version& a, const Version& b) {
  const std::size_t parts = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < parts; ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
