#include "client/store/reserve.h"

#include <algorithm>
#include <string>

#include "client/platform/platform.h"
#include "client/store/durable_file.h"

using namespace win;

namespace {

constexpr std::size_t kPiece = 64 * 1024;

Status write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto piece = static_cast<DWORD>(std::min(bytes.size(), kPiece));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), piece, &written)) return Error::os(GetLastError());
    if (written == 0) return Error::os(ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return success();
}

Status renamed_over(const Path& room, const Path& path) {
  if (!MoveFileExW(room.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error::os(GetLastError());
  }
  return success();
}

}  // namespace

Status make_room(const Path& room, std::string_view bytes) {
  if (Status gone = delete_if_present(room); !gone.ok()) return gone;
  Status written = success();
  {
    UniqueFile file(CreateFileW(room.c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
    if (!file.valid()) return Error::os(GetLastError());
    written = write_all(file.get(), bytes);
    if (written.ok() && !FlushFileBuffers(file.get())) written = Error::os(GetLastError());
  }
  if (!written.ok()) DeleteFileW(room.c_str());
  return written;
}

Status write_in_room(const Path& room, const Path& path, std::string_view bytes) {
  {
    UniqueFile file(CreateFileW(room.c_str(), GENERIC_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    if (!file.valid()) return Error::os(GetLastError());
    std::int64_t size = 0;
    if (!SetFilePointerEx(file.get(), 0, &size, FILE_END) || !SetFilePointerEx(file.get(), 0, nullptr, FILE_BEGIN)) {
      return Error::os(GetLastError());
    }
    if (static_cast<std::uint64_t>(size) < bytes.size()) return Error::os(ERROR_DISK_FULL);
    std::string filled(bytes);
    filled.resize(static_cast<std::size_t>(size), '\0');
    if (Status written = write_all(file.get(), filled); !written.ok()) return written;
    if (!FlushFileBuffers(file.get())) return Error::os(GetLastError());
  }
  return renamed_over(room, path);
}

Status move_room(const Path& room, const Path& path, std::string_view bytes) {
  auto held = read_small_file(room, bytes.size());
  if (!held.ok()) return held.error();
  if (*held != bytes) return Error::os(ERROR_INVALID_DATA);
  return renamed_over(room, path);
}

void release_room(const Path& room) { (void)delete_if_present(room); }

void release_rooms(const KitPaths& kit) {
  for (const Path* room : {&kit.journal_reserve, &kit.outcome_reserve, &kit.window_reserve}) release_room(*room);
}
