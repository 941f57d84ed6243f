// file_holder.exe: another process that keeps files open, for the load
// tests of update.exe.
//
//   file_holder.exe LIST SHARE MODE HOLD_MS GAP_MS CONTROL_DIR
//
// LIST names the files, one UTF-8 path per line. The holder opens all of
// them for reading with the share mode SHARE (a number: 1 read, 2 write,
// 4 delete), writes CONTROL_DIR\ready, and keeps that first hold until
// CONTROL_DIR\go exists. Then, in MODE "once", it lets the files go one
// after the other, GAP_MS apart, and ends; in MODE "cycle" it holds
// everything for HOLD_MS, closes it all, waits GAP_MS, and starts over,
// until CONTROL_DIR\stop exists. It gives up after three minutes. Exits
// with 0, or 2 for bad arguments.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::wstring> read_list(const std::wstring& path) {
  std::vector<std::wstring> names;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return names;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), n);
    names.push_back(std::move(wide));
  }
  return names;
}

std::vector<HANDLE> open_all(const std::vector<std::wstring>& names, DWORD share) {
  std::vector<HANDLE> handles;
  for (const std::wstring& name : names) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles.push_back(h);
  }
  return handles;
}

void close_all(std::vector<HANDLE>& handles) {
  for (HANDLE h : handles) CloseHandle(h);
  handles.clear();
}

void touch(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 7) return 2;
  const std::vector<std::wstring> names = read_list(argv[1]);
  const auto share = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  const std::wstring mode = argv[3];
  const auto hold_ms = static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10));
  const auto gap_ms = static_cast<DWORD>(std::wcstoul(argv[5], nullptr, 10));
  const std::wstring control = argv[6];
  if (names.empty() || (mode != L"once" && mode != L"cycle")) return 2;

  const ULONGLONG deadline = GetTickCount64() + 180000;
  std::vector<HANDLE> held = open_all(names, share);
  touch(control + L"\\ready");
  while (!exists(control + L"\\go") && !exists(control + L"\\stop") && GetTickCount64() < deadline) Sleep(5);
  if (mode == L"once") {
    for (HANDLE h : held) {
      Sleep(gap_ms);
      CloseHandle(h);
    }
    return 0;
  }
  close_all(held);

  while (!exists(control + L"\\stop") && GetTickCount64() < deadline) {
    Sleep(gap_ms);
    held = open_all(names, share);
    Sleep(hold_ms);
    close_all(held);
  }
  return 0;
}
