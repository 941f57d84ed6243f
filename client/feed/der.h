// The few DER (ITU-T X.690) shapes the feed's keys and signatures take:
// a reader of one element at a time, strict about minimal lengths, and the
// writers of what the kit makes. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/feed/base64.h"

namespace der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kObjectId = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kContext0 = 0xA0;  // [0], constructed
inline constexpr std::uint8_t kContext1 = 0xA1;  // [1], constructed

// Elements read one after another from a span of bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The content of the next element when its tag is `tag`, moving past it;
  // nullopt (and nothing moved) for another tag, a length that is not in
  // its shortest form or one past the end.
  std::optional<std::span<const std::uint8_t>> read(std::uint8_t tag);
  // Whether the next element has this tag.
  bool next_is(std::uint8_t tag) const { return !bytes_.empty() && bytes_[0] == tag; }
  bool done() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Appends an element: its tag, its length in its shortest form, its content.
void append(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content);

// The bytes of a positive INTEGER's content as an unsigned number of
// `size` bytes, big-endian, with leading zeros; nullopt for a negative or
// zero value, one not in its shortest form, or one too large.
std::optional<Bytes> read_unsigned(std::span<const std::uint8_t> content, std::size_t size);
// The content of an INTEGER for an unsigned big-endian number.
Bytes unsigned_content(std::span<const std::uint8_t> number);

}  // namespace der
