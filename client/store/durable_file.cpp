#include "client/store/durable_file.h"

#include "client/files/file_moves.h"
#include "client/platform/platform.h"

using namespace win;

namespace {

Status write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) return Error::os(GetLastError());
    if (written == 0) return Error::os(ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return success();
}

}  // namespace

Status delete_if_present(const Path& path) {
  if (DeleteFileW(path.c_str()) || is_missing(GetLastError())) return success();
  return Error::os(GetLastError());
}

Status write_durably(const Path& path, const Path& temporary, std::string_view bytes) {
  // A temporary left by a stop is garbage: the final name never named it.
  if (Status gone = delete_if_present(temporary); !gone.ok()) return gone;
  {
    UniqueFile file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
    if (!file.valid()) return Error::os(GetLastError());
    Status written = write_all(file.get(), bytes);
    if (written.ok() && !FlushFileBuffers(file.get())) written = Error::os(GetLastError());
    if (!written.ok()) {
      file.reset();
      DeleteFileW(temporary.c_str());
      return written;
    }
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    return Error::os(code);
  }
  return success();
}

Result<std::string> read_small_file(const Path& path, std::size_t limit) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN));
  if (!file.valid()) return Error::os(GetLastError());
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &read)) return Error::os(GetLastError());
    if (read == 0) return content;
    if (content.size() + read > limit) return Error::os(ERROR_INVALID_DATA);
    content.append(buffer, read);
  }
}
