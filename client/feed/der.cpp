#include "client/feed/der.h"

namespace der {

std::optional<std::span<const std::uint8_t>> Reader::read(std::uint8_t tag) {
  if (bytes_.size() < 2 || bytes_[0] != tag) return std::nullopt;
  std::size_t length = bytes_[1];
  std::size_t header = 2;
  if (length >= 0x80) {
    const std::size_t count = length - 0x80;
    // Up to 2^24 bytes, more than any key or signature; never the
    // indefinite form (0x80) of BER.
    if (count == 0 || count > 3 || bytes_.size() < 2 + count || bytes_[2] == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes_[2 + i];
    if (length < 0x80) return std::nullopt;
    header += count;
  }
  if (bytes_.size() - header < length) return std::nullopt;
  const auto content = bytes_.subspan(header, length);
  bytes_ = bytes_.subspan(header + length);
  return content;
}

void append(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
}

std::optional<Bytes> read_unsigned(std::span<const std::uint8_t> content, std::size_t size) {
  if (content.empty() || (content[0] & 0x80) != 0) return std::nullopt;
  if (content.size() > 1 && content[0] == 0 && (content[1] & 0x80) == 0) return std::nullopt;
  if (content[0] == 0) content = content.subspan(1);
  if (content.empty() || content.size() > size) return std::nullopt;  // zero, or too large
  Bytes number(size - content.size(), 0);
  number.insert(number.end(), content.begin(), content.end());
  return number;
}

Bytes unsigned_content(std::span<const std::uint8_t> number) {
  while (number.size() > 1 && number[0] == 0) number = number.subspan(1);
  Bytes content;
  if (number.empty() || (number[0] & 0x80) != 0) content.push_back(0);
  content.insert(content.end(), number.begin(), number.end());
  return content;
}

}  // namespace der
