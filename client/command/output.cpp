#include "client/command/output.h"

#include <cstddef>

#include "client/platform/platform.h"
#include "core/text.h"

namespace {

using namespace win;

// UTF-16 units converted and handed to the console at a time.
constexpr std::size_t kConsolePiece = 2048;

bool write_units(HANDLE console, const char16_t* units, std::size_t count) {
  while (count > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(console, units, static_cast<DWORD>(count), &written) || written == 0) return false;
    const std::size_t taken = written < count ? written : count;
    units += taken;
    count -= taken;
  }
  return true;
}

// The text as UTF-16, converted piece by piece on the stack; an invalid
// byte shows as U+FFFD, as in every other conversion of the kit.
bool write_console(HANDLE console, std::string_view text) {
  char16_t units[kConsolePiece];
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    pos += d.length;
    if (count + 2 > kConsolePiece) {  // a surrogate pair stays whole
      if (!write_units(console, units, count)) return false;
      count = 0;
    }
    count += encode_utf16(d.code_point, units + count);
  }
  return write_units(console, units, count);
}

bool write_bytes(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD piece = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
    if (!WriteFile(file, text.data(), piece, &written) || written == 0) return false;
    text.remove_prefix(written < text.size() ? written : text.size());
  }
  return true;
}

}  // namespace

void write_text(StdStream stream, std::string_view text) {
  const HANDLE handle = GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  (void)(GetConsoleMode(handle, &mode) ? write_console(handle, text) : write_bytes(handle, text));
}
