// Starts mirn.exe from a directory the way the updater starts its main
// application: its quoted path as the command line, the caller's
// environment, current directory and standard handles, not waited for.
// Shared by the floor program and the bare launch.
#pragma once

#include <windows.h>

#include <string>

inline void start_app(const std::wstring& directory) {
  const std::wstring path = directory + L"\\mirn.exe";
  std::wstring command_line = L"\"" + path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                     nullptr, &startup, &process)) {
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
}
