// Running a Linux shell command from a test under Wine, for what only the
// Linux side can make: symbolic links (CreateSymbolicLinkW does nothing
// there), names that Windows calls refuse, trees of many thousand entries
// in one go.
//
// Wine starts a Linux program named by its Z: path, but the handle it
// returns cannot be waited on, so the command writes its exit status to a
// file that the caller polls.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/windows/harness.h"

namespace linux_shell {

// True when running under Wine.
inline bool available() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The Linux path of a Windows path (the last component need not exist).
inline std::optional<std::string> unix_path(const std::wstring& windows_path) {
  using Convert = char*(CDECL*)(const wchar_t*);
  const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return std::nullopt;
  char* path = convert(windows_path.c_str());
  if (path == nullptr) return std::nullopt;
  std::string out(path);
  HeapFree(GetProcessHeap(), 0, path);
  return out;
}

// A text as one shell word: in single quotes, each ' written as '\''.
inline std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A text as one argument of a Windows command line.
inline std::wstring argument(std::wstring_view text) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Runs `command` with /bin/sh and returns its exit status, or nothing when
// it could not be started or did not end within `timeout`.
inline std::optional<int> run(const std::string& command,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
  static int counter = 0;
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring status_file =
      harness::join(std::wstring(temp, n), L"linux-shell-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                               std::to_wstring(counter++) + L".status");
  const auto status_unix = unix_path(status_file);
  if (!status_unix) return std::nullopt;
  DeleteFileW(status_file.c_str());
  const std::string script = "(" + command + ") </dev/null >/dev/null 2>&1; echo $? > " +
                             shell_word(*status_unix + ".tmp") + " && mv " + shell_word(*status_unix + ".tmp") + " " +
                             shell_word(*status_unix);
  std::wstring line = L"/bin/sh -c " + argument(harness::widen(script));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return std::nullopt;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!harness::exists(status_file)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Sleep(10);
  }
  const auto text = harness::read_file(status_file);
  DeleteFileW(status_file.c_str());
  if (!text || text->empty()) return std::nullopt;
  return std::atoi(text->c_str());
}

// Copies everything in the directory `from` into the directory `to`: with
// one `cp -a` under Wine, file by file otherwise.
inline bool copy_contents(const std::wstring& from, const std::wstring& to) {
  if (available()) {
    const auto a = unix_path(from);
    const auto b = unix_path(to);
    if (a && b) return run("cp -a " + shell_word(*a + "/.") + " " + shell_word(*b)) == 0;
  }
  for (const std::wstring& name : harness::list_dir(from)) {
    const std::wstring source = harness::join(from, name);
    const std::wstring target = harness::join(to, name);
    if (harness::is_directory(source)) {
      if (!harness::make_dirs(target) || !copy_contents(source, target)) return false;
    } else if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
      return false;
    }
  }
  return true;
}

// Removes a directory and everything in it: with one `rm -rf` under Wine.
inline bool remove_all(const std::wstring& dir) {
  if (available()) {
    if (const auto path = unix_path(dir)) return run("rm -rf " + shell_word(*path)) == 0;
  }
  return harness::remove_tree(dir);
}

}  // namespace linux_shell
