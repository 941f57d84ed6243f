// The floor of the updater benchmark: the least work any updater has to do.
//
// Lists the directory of its own executable and every directory below it
// with FindFirstFileW/FindNextFileW, entering a directory by the attribute in
// the find data, collects the entries whose name begins with "_new_", then
// renames each of them over the file of the same name without the prefix
// with MoveFileExW(MOVEFILE_REPLACE_EXISTING), and starts mirn.exe from its
// directory as the updater starts the main application (bench/start_app.h).
// No probe, no wait for a release, no output; a failure is ignored.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "start_app.h"

namespace {

constexpr wchar_t kStagingPrefix[] = L"_new_";
constexpr std::size_t kStagingPrefixLength = 5;

struct FindHandle {
  HANDLE handle;
  ~FindHandle() {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }
};

bool is_dot_entry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Appends the staged entries below `dir` (no trailing separator) to `staged`.
// `dir` is used as a scratch buffer and restored before returning.
void collect(std::wstring& dir, std::vector<std::wstring>& staged) {
  const std::size_t length = dir.size();
  dir += L"\\*";
  WIN32_FIND_DATAW data{};
  FindHandle search{FindFirstFileW(dir.c_str(), &data)};
  dir.resize(length);
  if (search.handle == INVALID_HANDLE_VALUE) return;
  do {
    const wchar_t* name = data.cFileName;
    if (is_dot_entry(name)) continue;
    if (std::wcsncmp(name, kStagingPrefix, kStagingPrefixLength) == 0) {
      staged.push_back(dir + L'\\' + name);
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      dir += L'\\';
      dir += name;
      collect(dir, staged);
      dir.resize(length);
    }
  } while (FindNextFileW(search.handle, &data));
}

std::wstring own_directory() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  const std::size_t slash = path.find_last_of(L"\\/");
  path.resize(slash == std::wstring::npos ? 0 : slash);
  return path;
}

}  // namespace

int wmain() {
  std::wstring dir = own_directory();
  std::vector<std::wstring> staged;
  collect(dir, staged);
  for (const std::wstring& path : staged) {
    const std::size_t slash = path.find_last_of(L'\\');
    const std::wstring target = path.substr(0, slash + 1) + path.substr(slash + 1 + kStagingPrefixLength);
    MoveFileExW(path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  start_app(dir);
  return 0;
}
