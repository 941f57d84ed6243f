// The growing-buffer query for Windows calls that fill a buffer with a wide
// string (GetModuleFileNameW, GetFullPathNameW, GetSystemDirectoryW).
#pragma once

#include <cstdint>
#include <string>

#include "core/internal_error.h"
#include "core/platform.h"
#include "core/source_location.h"
#include "core/vocabulary.h"

// Calls `call(buffer, size)` with 512 units first, SetLastError(0) before each
// call. 0 with a last error is that OS error; a result equal to the size with
// ERROR_INSUFFICIENT_BUFFER doubles the size; a larger result becomes the new
// size. A result equal to the size without that error, which Windows never
// gives, is ERROR_INTERNAL_ERROR, told first to the installed internal-error
// handler as "internal error: entered unreachable code" at `where`
// (core/internal_error.h). Anything else gives the first `result` units.
template <class Call>
Result<std::u16string> query_wide_string(Call&& call, SourceLocation where = SourceLocation::current()) {
  std::uint64_t size = 512;
  std::u16string buffer;
  for (;;) {
    buffer.resize(static_cast<std::size_t>(size));
    win::SetLastError(0);
    const std::uint64_t k = call(buffer.data(), static_cast<win::DWORD>(size));
    if (k == 0 && win::GetLastError() != 0) return Error::os(win::GetLastError());
    if (k == size && win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER) {
      size = size * 2 > 0xFFFFFFFFu ? 0xFFFFFFFFu : size * 2;
    } else if (k > size) {
      size = k;
    } else if (k == size) {
      // Called from here, so that a handler that stops the program sees the
      // stack of the query.
      if (const InternalErrorHandler handler = internal_error_handler()) {
        handler("internal error: entered unreachable code", where);
      }
      return Error::os(win::ERROR_INTERNAL_ERROR);
    } else {
      buffer.resize(static_cast<std::size_t>(k));
      return buffer;
    }
  }
}

// The fully qualified form of `path` (a NUL-terminated string) from
// GetFullPathNameW, through the growing-buffer query.
inline Result<std::u16string> full_path_name(const std::u16string& path,
                                             SourceLocation where = SourceLocation::current()) {
  return query_wide_string(
      [&](char16_t* buffer, win::DWORD size) { return win::GetFullPathNameW(path.c_str(), size, buffer); }, where);
}
