#include "client/log/log_file.h"

#include "client/platform/platform.h"
#include "core/listing.h"
#include "core/paths.h"

using namespace win;

namespace {

// How often an open that finds the name neither there nor missing is tried
// again (another process may have made the file in between).
constexpr int kOpenAttempts = 4;

// The attributes of the name itself as its directory's listing gives them
// (a link is not followed there): the name as written, or else the one name
// that differs from it in ASCII case only.
std::optional<DWORD> listed_attributes(const Path& name) {
  const auto parent = parent_path(name);
  const auto leaf = file_name(name);
  if (!parent || !leaf) return std::nullopt;
  auto listing = list_directory(*parent);
  if (!listing.ok()) return std::nullopt;
  std::optional<DWORD> found;
  while (auto entry = next_entry(*listing)) {
    if (!entry->ok()) break;
    if (entry->value().name == *leaf) return entry->value().attributes;
    if (equal_ignoring_ascii_case(entry->value().name, *leaf)) found = entry->value().attributes;
  }
  return found;
}

// The open file, unless it is something no log may be.
Result<UniqueFile> checked(UniqueFile file) {
  SetLastError(0);
  const DWORD type = GetFileType(file.get());
  if (type != FILE_TYPE_DISK) return Error::os(type == 0 && GetLastError() != 0 ? GetLastError() : ERROR_BAD_FILE_TYPE);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Error::os(GetLastError());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Error::os(ERROR_REPARSE_POINT_ENCOUNTERED);
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error::os(ERROR_DIRECTORY_NOT_SUPPORTED);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return Error::os(GetLastError());
  if (info.nNumberOfLinks > 1) return Error::os(ERROR_TOO_MANY_LINKS);
  return file;
}

// Why an open of the name was denied: a directory (which no file open
// takes) has a code of its own.
Error denied(const Path& name) {
  const auto attributes = listed_attributes(name);
  if (attributes && (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Error::os(ERROR_REPARSE_POINT_ENCOUNTERED);
  if (attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error::os(ERROR_DIRECTORY_NOT_SUPPORTED);
  return Error::os(ERROR_ACCESS_DENIED);
}

}  // namespace

Result<UniqueFile> open_hand_over_log(const Path& path) {
  auto name = to_platform_path(path);
  if (!name.ok()) return name.error();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    UniqueFile file(
        CreateFileW(name->c_str(), FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    if (file.valid()) return checked(std::move(file));
    if (GetLastError() == ERROR_ACCESS_DENIED) return denied(*name);
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return Error::os(GetLastError());
    // CREATE_NEW fails on any name that is there, a link to nothing too.
    UniqueFile created(CreateFileW(name->c_str(), FILE_APPEND_DATA, kShareAll, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
    if (created.valid()) return checked(std::move(created));
    if (GetLastError() != ERROR_FILE_EXISTS) return Error::os(GetLastError());
  }
  // Missing to every open, yet there to every creation: a link to nothing.
  // (Windows opens such a link itself, and it is refused above; Wine takes
  // a Linux symbolic link for what it points at, and shows one to nothing
  // as missing.)
  return Error::os(ERROR_REPARSE_POINT_ENCOUNTERED);
}
