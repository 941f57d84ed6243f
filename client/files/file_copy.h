// The one copy loop of the kit: a file read from its position to its end in
// pieces, each handed on as it arrives (to another file, or to a stage that
// hashes what it writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/platform/platform.h"
#include "core/vocabulary.h"

// How much one ReadFile is asked for.
inline constexpr std::size_t kCopyPiece = std::size_t{1} << 16;

// Reads `from` to its end and calls `take(data, size)` for every piece,
// which returns 0 or the Win32 code that ends the copy. 0 at the end, the
// code of a failed read, or the code `take` gave.
template <class Take>
win::DWORD read_pieces(win::HANDLE from, Take&& take) {
  std::vector<std::uint8_t> buffer(kCopyPiece);
  for (;;) {
    win::DWORD read = 0;
    if (!win::ReadFile(from, buffer.data(), static_cast<win::DWORD>(buffer.size()), &read)) return win::GetLastError();
    if (read == 0) return 0;
    if (const win::DWORD code = take(buffer.data(), read)) return code;
  }
}

// Copies `from` (from its position) to `to` (at its position): the code of
// a failed read or write, ERROR_WRITE_FAULT for a write that wrote less.
Status copy_content(win::HANDLE from, win::HANDLE to);
