// The application as the watched hand-over's benchmark starts it again
// (mirn.exe): it creates started.txt beside itself, the moment the new
// version runs, and ends.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 1;
  std::wstring file(path, n);
  file = file.substr(0, file.find_last_of(L'\\') + 1) + L"started.txt";
  HANDLE created = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (created == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(created);
  return 0;
}
