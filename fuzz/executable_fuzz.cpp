// The test of a 64-bit Windows program (client/files/executable.h) over any
// bytes: the first four give the size the file claims beyond its start; an
// odd fifth makes the start a program's image (tests/host/pe_image.h) with
// the rest of the input as changes (an offset, a byte) and a cut, an even
// one makes it the rest of the input itself.
//
// Never reads outside the head it is given (ASan), and takes a file for a
// program only when the headers it reads say so: "MZ", the PE signature at
// e_lfanew, machine x64, PE32+, an executable image that is no DLL. Reading
// the bytes as a file on the in-memory Windows gives the same verdict.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/files/executable.h"
#include "client/platform/platform.h"
#include "fuzz/fuzz_input.h"
#include "tests/host/fake_windows.h"
#include "tests/host/pe_image.h"

namespace {

std::uint32_t field(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fake::reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint32_t extra = 0;
  for (int i = 0; i < 4; ++i) extra = (extra << 8) | in.byte();
  std::string head;
  if (in.byte() % 2 == 1) {
    head = pe::image();
    const std::size_t cut = head.size() - std::min<std::size_t>(head.size(), in.byte() * 8u);
    while (!in.empty()) {
      const std::size_t high = in.byte();
      const std::size_t at = (high << 8 | in.byte()) % head.size();
      head[at] = static_cast<char>(in.byte());
    }
    head.resize(cut);
  } else {
    while (!in.empty()) head += static_cast<char>(in.byte());
  }
  // A head of its own allocation, so that ASan sees a read past its end.
  const std::string exact(head);
  const std::uint64_t claimed = exact.size() <= kExecutableHeadBytes ? exact.size() : exact.size() + extra;
  const auto defect = executable_defect(exact, claimed);
  if (!defect) {
    FUZZ_CHECK(exact.size() >= 0x40 && exact.substr(0, 2) == "MZ");
    const std::size_t pe = field(exact, 0x3C, 4);
    FUZZ_CHECK(pe + 26 <= exact.size());
    FUZZ_CHECK(exact.substr(pe, 4) == std::string_view("PE\0\0", 4));
    FUZZ_CHECK(field(exact, pe + 4, 2) == 0x8664);
    FUZZ_CHECK(field(exact, pe + 24, 2) == 0x20B);
    const std::uint32_t characteristics = field(exact, pe + 22, 2);
    FUZZ_CHECK((characteristics & 0x2) != 0 && (characteristics & 0x2000) == 0);
  } else {
    FUZZ_CHECK(!defect->empty());
  }
  if (exact.size() <= kExecutableHeadBytes) {
    fake::make_file(u"C:\\App\\update.exe.next", exact);
    const ExecutableCheck checked = examine_executable(u"C:\\App\\update.exe.next");
    FUZZ_CHECK(checked.code == (defect ? win::ERROR_BAD_EXE_FORMAT : 0u));
    FUZZ_CHECK(checked.reason == defect.value_or(""));
    FUZZ_CHECK(fake::open_handle_count() == 0);
    fake::clear_log();
  }
  return 0;
}
