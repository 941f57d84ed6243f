#include "client/files/executable.h"

#include <algorithm>
#include <cstdio>

#include "client/base/arguments.h"
#include "client/platform/platform.h"
#include "core/handles.h"
#include "core/paths.h"
#include "core/probe.h"

using namespace win;

namespace {

// The PE format's fields that the test reads.
constexpr std::size_t kDosHeaderSize = 0x40;
constexpr std::size_t kNewHeaderOffsetAt = 0x3C;  // e_lfanew
constexpr std::size_t kFileHeaderSize = 20;       // IMAGE_FILE_HEADER
// A PE32+ optional header up to and with NumberOfRvaAndSizes.
constexpr std::size_t kMinOptionalHeader64 = 112;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint16_t kExecutableImage = 0x0002;  // IMAGE_FILE_EXECUTABLE_IMAGE
constexpr std::uint16_t kDll = 0x2000;              // IMAGE_FILE_DLL

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string hex4(std::uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
  return text;
}

// The phrase for headers that end at `end`: cut off (the file ends first) or
// beyond what is read.
std::optional<std::string> past_head(std::size_t end, std::size_t head_size, std::uint64_t size) {
  if (end <= head_size) return std::nullopt;
  if (end > size) return std::string("cut off inside its headers");
  return "its headers end beyond the first " + std::to_string(kExecutableHeadBytes) + " bytes";
}

}  // namespace

// What the loader looks at before it maps an image, in its order: the DOS
// header's "MZ" and the offset of the PE header; the "PE\0\0" signature; the
// file header's machine (x64), its characteristics (an executable image, not
// a DLL) and the size of the optional header; the optional header's magic
// (PE32+); and the section table, whose every section's raw data must lie
// inside the file. A file that fails any of these does not start
// (CreateProcessW gives ERROR_BAD_EXE_FORMAT); one that passes them all is a
// whole x64 program as its linker wrote it. That is enough here: the test is
// there to keep a truncated download, an error page saved as the file, a
// 32-bit build or a DLL from replacing the updater, which would then never
// start again. Whether it is the right program is for the SHA-256 of a
// signed manifest to say.
std::optional<std::string> executable_defect(std::string_view head, std::uint64_t size) {
  head = head.substr(0, std::min<std::uint64_t>(size, kExecutableHeadBytes));
  if (size == 0) return std::string("an empty file");
  if (head.size() < 2 || head.substr(0, 2) != "MZ") return std::string("no MZ header");
  if (auto p = past_head(kDosHeaderSize, head.size(), size)) return p;
  const std::size_t pe = little_endian(head, kNewHeaderOffsetAt, 4);
  const std::size_t file_header = pe + 4;
  const std::size_t optional_header = file_header + kFileHeaderSize;
  if (auto p = past_head(optional_header, head.size(), size)) return p;
  if (head.substr(pe, 4) != std::string_view("PE\0\0", 4)) return std::string("no PE signature");
  const std::uint32_t machine = little_endian(head, file_header, 2);
  if (machine != kMachineAmd64) return "built for machine " + hex4(machine) + ", not x64 (" + hex4(kMachineAmd64) + ")";
  const std::uint32_t characteristics = little_endian(head, file_header + 18, 2);
  if (characteristics & kDll) return std::string("a DLL, not a program");
  if ((characteristics & kExecutableImage) == 0) return std::string("not marked as an executable image");
  const std::size_t optional_size = little_endian(head, file_header + 16, 2);
  if (auto p = past_head(optional_header + 2, head.size(), size)) return p;
  const std::uint32_t magic = little_endian(head, optional_header, 2);
  if (magic == kMagicPe32) return std::string("a 32-bit (PE32) image");
  if (magic != kMagicPe32Plus || optional_size < kMinOptionalHeader64) return std::string("no PE32+ optional header");
  const std::size_t sections = optional_header + optional_size;
  const std::size_t count = little_endian(head, file_header + 2, 2);
  if (auto p = past_head(sections + count * kSectionHeaderSize, head.size(), size)) return p;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = sections + i * kSectionHeaderSize;
    const std::uint64_t raw_size = little_endian(head, at + 16, 4);
    if (raw_size != 0) end = std::max(end, little_endian(head, at + 20, 4) + raw_size);
  }
  if (end > size) {
    return "cut off: " + std::to_string(size) + " bytes of the " + std::to_string(end) + " its sections need";
  }
  return std::nullopt;
}

ExecutableCheck examine_executable(const Path& path) {
  auto m = probe_metadata(path);
  if (!m.ok()) return {error_code(m.error()), {}};
  if (m->attributes & FILE_ATTRIBUTE_DIRECTORY) return {ERROR_DIRECTORY_NOT_SUPPORTED, "a directory"};
  auto converted = to_platform_path(path);
  if (!converted.ok()) return {error_code(converted.error()), {}};
  UniqueFile file(CreateFileW(converted->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0));
  if (!file.valid()) return {GetLastError(), {}};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return {GetLastError(), {}};
  std::string head(kExecutableHeadBytes, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    DWORD read = 0;
    if (!ReadFile(file.get(), head.data() + filled, static_cast<DWORD>(head.size() - filled), &read)) {
      return {GetLastError(), {}};
    }
    if (read == 0) break;
    filled += read;
  }
  head.resize(filled);
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (auto defect = executable_defect(head, size)) return {ERROR_BAD_EXE_FORMAT, *defect};
  return {};
}
