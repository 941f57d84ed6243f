// Program images for the host tests: the headers a linker writes for a
// 64-bit Windows program with one section, each field open to change, so
// that a test can make the DLL, the 32-bit build or the truncated download
// that must not become the updater.
#pragma once

#include <cstdint>
#include <string>

namespace pe {

struct Image {
  std::uint32_t pe_offset = 0x80;        // e_lfanew
  std::uint16_t machine = 0x8664;        // x64
  std::uint16_t characteristics = 0x22;  // an executable image, large-address aware
  std::uint16_t optional_size = 240;     // a PE32+ optional header with 16 directories
  std::uint16_t magic = 0x20B;           // PE32+
  std::uint32_t raw_offset = 0x400;      // where the one section's raw data lies
  std::uint32_t raw_size = 0x200;
  std::string after{};  // bytes after the image (they do not stop it)
};

inline void put(std::string& bytes, std::size_t at, std::uint32_t value, std::size_t width) {
  if (bytes.size() < at + width) bytes.resize(at + width, '\0');
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::string image(const Image& i = {}) {
  std::string bytes(0x40, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put(bytes, 0x3C, i.pe_offset, 4);
  bytes.resize(i.pe_offset, '\0');
  bytes += std::string("PE\0\0", 4);
  const std::size_t file_header = i.pe_offset + 4;
  put(bytes, file_header, i.machine, 2);
  put(bytes, file_header + 2, 1, 2);  // one section
  put(bytes, file_header + 16, i.optional_size, 2);
  put(bytes, file_header + 18, i.characteristics, 2);
  const std::size_t optional_header = file_header + 20;
  put(bytes, optional_header, i.magic, 2);
  bytes.resize(optional_header + i.optional_size, '\0');
  const std::size_t section = bytes.size();
  bytes += std::string(".text\0\0\0", 8);
  put(bytes, section + 16, i.raw_size, 4);
  put(bytes, section + 20, i.raw_offset, 4);
  bytes.resize(section + 40, '\0');
  if (bytes.size() < i.raw_offset) bytes.resize(i.raw_offset, '\0');
  bytes += std::string(i.raw_size, '\xC3');
  return bytes + i.after;
}

}  // namespace pe
