#include "client/files/file_copy.h"

using namespace win;

Status copy_content(HANDLE from, HANDLE to) {
  const DWORD code = read_pieces(from, [&](const std::uint8_t* data, DWORD size) -> DWORD {
    DWORD written = 0;
    if (!WriteFile(to, data, size, &written)) return GetLastError();
    return written == size ? 0 : ERROR_WRITE_FAULT;
  });
  return code == 0 ? success() : Status(Error::os(code));
}
