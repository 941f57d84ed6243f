// The new version as bench/settle.cpp's hand-overs start it (mirn.exe):
// its first line takes the time, then it calls update_recover from the
// update_client.dll beside it, as an application does at its start, and
// writes "FIRST_MS RECOVER_BEGIN_MS RECOVER_END_MS CODE" (QueryPerformanceCounter
// in ms, comparable between processes) to started.txt beside itself
// (written under another name and renamed, so that a reader sees all or
// nothing). Its first line also creates the event "mark-app-first", for the
// wineserver's request log.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

double now_ms() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

}  // namespace

int wmain() {
  const double first = now_ms();
  if (HANDLE mark = CreateEventW(nullptr, FALSE, FALSE, L"mark-app-first")) CloseHandle(mark);
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 1;
  std::wstring dir(path, n);
  dir = dir.substr(0, dir.find_last_of(L'\\'));
  using Recover = DWORD(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*);
  HMODULE kit = LoadLibraryW((dir + L"\\update_client.dll").c_str());
  if (kit == nullptr) return 1;
  const auto recover = reinterpret_cast<Recover>(reinterpret_cast<void*>(GetProcAddress(kit, "update_recover")));
  if (recover == nullptr) return 1;
  const double begin = now_ms();
  const DWORD code = recover(dir.c_str(), L"mirn.exe", (dir + L"\\recover.log").c_str());
  const double end = now_ms();
  char line[128];
  const int size = std::snprintf(line, sizeof line, "%.3f %.3f %.3f %lu\n", first, begin, end, code);
  const std::wstring temporary = dir + L"\\started.tmp";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const bool ok = WriteFile(file, line, static_cast<DWORD>(size), &written, nullptr) && written == DWORD(size);
  CloseHandle(file);
  if (!ok || !MoveFileExW(temporary.c_str(), (dir + L"\\started.txt").c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;
  return 0;
}
