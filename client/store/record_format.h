// The binary form of the kit's small state files (the journal, the
// outcome, the records of new and dropped files): little-endian numbers,
// paths as UTF-16 units, and a frame that tells a whole file from a torn or
// foreign one.
//
// A framed file is
//   magic    4 bytes, which file it is ("UPKJ", "UPKO", "UPKP")
//   version  u32, of the body's layout
//   length   u32, the body's size in bytes
//   body     `length` bytes
//   crc      u32, CRC-32 (IEEE) of every byte before it
// so that a file cut short anywhere, grown, or changed in any byte fails
// the check instead of being read as something else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// CRC-32 as zlib and PNG compute it (reflected polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view bytes);

// The file's bytes for a body.
std::string frame(std::string_view magic, std::uint32_t version, std::string_view body);

// The body of a framed file. ERROR_INVALID_DATA when the magic, the length
// or the checksum does not hold (a torn file, or not one of ours);
// ERROR_REVISION_MISMATCH for a whole file of another version, which this
// kit must not guess at.
Result<std::string> unframe(std::string_view bytes, std::string_view magic, std::uint32_t version);

// A frame written in a room taken ahead (store/reserve.h), which zeros
// follow: the whole frame that its header counts when every byte after it
// is 0, else `bytes` as they are (which unframe then refuses).
std::string_view frame_in_room(std::string_view bytes);

// Appends values in the binary form.
class ByteWriter {
 public:
  void u8(std::uint8_t value) { bytes_ += static_cast<char>(value); }
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  // A count of units, then the units.
  void text(std::u16string_view value);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reads values back; a read past the end, or a count larger than what is
// left, makes the reader fail and every later read give zeros.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  Path text();
  // True while every read has succeeded.
  bool ok() const { return ok_; }
  // True when every read succeeded and nothing is left over.
  bool done() const { return ok_ && at_ == bytes_.size(); }

 private:
  bool take(std::size_t n);
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};
