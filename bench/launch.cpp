// The floor of a launch: starts mirn.exe from its own directory with
// CreateProcessW, closes the process and thread handles without waiting, and
// returns 0. Set beside the updater's no-argument run, it shows how much of
// that run is the cost of creating a process at all.
#include <windows.h>

#include <string>

#include "start_app.h"

int wmain() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  path.resize(path.find_last_of(L'\\'));
  start_app(path);
  return 0;
}
