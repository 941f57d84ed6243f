/*
 * Wraps a record's body so that a reader can tell a whole file from a torn or foreign one, and
 * converts the fields inside it. A frame is magic, version, body length, body and a CRC-32 of
 * everything before it, with numbers stored low byte first. Writers fill a ByteWriter and pass its
 * bytes to frame; readers call unframe, after frame_in_room where zeros may follow, and walk the
 * body with a ByteReader.
 */
#include "client/store/record_format.h"

#include <array>

#include "client/platform/platform.h"

namespace {

using namespace win;

constexpr std::size_t kMagicSize = 4;
constexpr std::size_t kHeaderSize = kMagicSize + 4 + 4;
constexpr std::size_t kCrcSize = 4;

// One entry per byte value, for the reflected CRC-32 polynomial, so that crc32 can take a byte at
// a step.
std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// The caller makes sure that four bytes exist at `at`. The cast to uint8_t keeps a byte above 0x7F
// from being sign-extended over the others.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

}  // namespace

// The common CRC-32: "123456789" gives 0xCBF43926 and empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char b : bytes) c = table[(c ^ static_cast<std::uint8_t>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// A 3-byte body makes 19 bytes: 12 of header, 3 of body, 4 of CRC.
std::string frame(std::string_view magic, std::uint32_t version, std::string_view body) {
  ByteWriter header;
  header.u32(version);
  header.u32(static_cast<std::uint32_t>(body.size()));
  std::string out(magic.substr(0, kMagicSize));
  out += header.bytes();
  out += body;
  ByteWriter crc;
  crc.u32(crc32(out));
  return out + crc.bytes();
}

std::string_view frame_in_room(std::string_view bytes) {
  if (bytes.size() < kHeaderSize + kCrcSize) return bytes;
  // Summed in 64 bits, so a length near the 32-bit limit cannot wrap to a small total. The length
  // is still unchecked here; unframe verifies it.
  const std::uint64_t whole = std::uint64_t{kHeaderSize} + read_u32(bytes, kMagicSize + 4) + kCrcSize;
  if (whole >= bytes.size()) return bytes;
  const std::string_view rest = bytes.substr(static_cast<std::size_t>(whole));
  // Only zeros may be cut off: a 19-byte frame in a 32-byte room loses its last 13. With other
  // bytes behind it the input goes back uncut, and unframe refuses it for its length.
  if (rest.find_first_not_of('\0') != std::string_view::npos) return bytes;
  return bytes.substr(0, static_cast<std::size_t>(whole));
}

Result<std::string> unframe(std::string_view bytes, std::string_view magic, std::uint32_t version) {
  if (bytes.size() < kHeaderSize + kCrcSize || bytes.substr(0, kMagicSize) != magic.substr(0, kMagicSize)) {
    return Error::os(ERROR_INVALID_DATA);
  }
  const std::uint32_t length = read_u32(bytes, kMagicSize + 4);
  // The size test above keeps this subtraction from wrapping. The length has to match exactly, so
  // extra bytes are refused as well as missing ones.
  if (bytes.size() - kHeaderSize - kCrcSize != length) return Error::os(ERROR_INVALID_DATA);
  if (read_u32(bytes, bytes.size() - kCrcSize) != crc32(bytes.substr(0, bytes.size() - kCrcSize))) {
    return Error::os(ERROR_INVALID_DATA);
  }
  // Only a whole file is trusted to say which version it is.
  if (read_u32(bytes, kMagicSize) != version) return Error::os(ERROR_REVISION_MISMATCH);
  return std::string(bytes.substr(kHeaderSize, length));
}

void ByteWriter::u32(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
}

void ByteWriter::u64(std::uint64_t value) {
  u32(static_cast<std::uint32_t>(value));
  u32(static_cast<std::uint32_t>(value >> 32));
}

// The count is in UTF-16 units, not bytes: "ab" takes 8 bytes, 4 for the count and 2 for each
// unit.
void ByteWriter::text(std::u16string_view value) {
  u32(static_cast<std::uint32_t>(value.size()));
  for (const char16_t unit : value) {
    u8(static_cast<std::uint8_t>(unit));
    u8(static_cast<std::uint8_t>(unit >> 8));
  }
}

// Failure is sticky: once a read runs short, later ones fail too, even for zero bytes. Nothing is
// consumed here; the caller moves at_, and only after success.
bool ByteReader::take(std::size_t n) {
  if (!ok_ || bytes_.size() - at_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

std::uint8_t ByteReader::u8() {
  if (!take(1)) return 0;
  return static_cast<std::uint8_t>(bytes_[at_++]);
}

std::uint32_t ByteReader::u32() {
  if (!take(4)) return 0;
  const std::uint32_t value = read_u32(bytes_, at_);
  at_ += 4;
  return value;
}

// Low half first, as ByteWriter::u64 writes it. If only the high half is missing, the low half is
// still returned, so the value means nothing once a read has failed.
std::uint64_t ByteReader::u64() {
  const std::uint64_t low = u32();
  return low | (std::uint64_t{u32()} << 32);
}

Path ByteReader::text() {
  const std::uint32_t count = u32();
  // Two bytes a unit, checked before anything is allocated.
  if (!take(std::size_t{count} * 2)) return Path();
  Path value(count, u'\0');
  for (char16_t& unit : value) {
    unit = static_cast<char16_t>(static_cast<std::uint8_t>(bytes_[at_]) |
                                 (static_cast<std::uint8_t>(bytes_[at_ + 1]) << 8));
    at_ += 2;
  }
  return value;
}
