#include "client/log_file.h"

#include "client/platform.h"
#include "update/paths.h"

using namespace win;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// How often an open that finds the name neither there nor missing is tried
// again (another process made the file in between).
constexpr int kOpenAttempts = 4;

// The attributes of the name itself as its directory lists it: a link is
// not followed there, under Wine neither (whose opens follow a Linux
// symbolic link even when told not to).
std::optional<DWORD> listed_attributes(const Path& name) {
  WIN32_FIND_DATAW data{};
  UniqueFind search(FindFirstFileW(name.c_str(), &data));
  if (!search.valid()) return std::nullopt;
  return data.dwFileAttributes;
}

bool listed_as_link(const Path& name) {
  const auto attributes = listed_attributes(name);
  return attributes && (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The open file, unless it is something no log may be.
Result<UniqueFile> checked(UniqueFile file, const Path& name) {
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
  if (listed_as_link(name)) return Error::os(ERROR_REPARSE_POINT_ENCOUNTERED);
  return file;
}

// Why an open of the name was denied: a directory (which no file open
// takes) has a code of its own.
Error denied(const Path& name) {
  const auto attributes = listed_attributes(name);
  if (attributes && (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Error::os(ERROR_REPARSE_POINT_ENCOUNTERED);
  if (attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error::os(ERROR_DIRECTORY_NOT_SUPPORTED);
  return Error::os(ERROR_ACCESS_DENIED);
}

}  // namespace

Result<UniqueFile> open_log(const Path& path) {
  auto name = to_platform_path(path);
  if (!name.ok()) return name.error();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    UniqueFile file(CreateFileW(name->c_str(), FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    if (file.valid()) return checked(std::move(file), *name);
    if (GetLastError() == ERROR_ACCESS_DENIED) return denied(*name);
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return Error::os(GetLastError());
    // CREATE_NEW fails on any name that is there, a link to nothing too.
    UniqueFile created(CreateFileW(name->c_str(), FILE_APPEND_DATA, kShareAll, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
    if (created.valid()) return checked(std::move(created), *name);
    if (GetLastError() != ERROR_FILE_EXISTS) return Error::os(GetLastError());
    if (listed_as_link(*name)) return Error::os(ERROR_REPARSE_POINT_ENCOUNTERED);
  }
  return Error::os(ERROR_FILE_EXISTS);
}
