// kit_gui.exe: a GUI stand-in application (no console of its own) that
// hands over to the updater, for the check of console windows under Xvfb.
//
//   kit_gui.exe kit|watched|plain INSTALL_DIR APP HOLD HOLD_MS
//
// It opens HOLD (a target in the install directory) without write sharing
// and not inheritable, so that the updater waits for it, then starts the
// updater: "kit" through update_hand_over (no console window), "watched"
// through update_hand_over_watched with INSTALL_DIR\update.log, "plain" by
// a CreateProcessW of its own without CREATE_NO_WINDOW, as an application
// that does not use the kit would. It keeps HOLD for HOLD_MS and exits
// with 0, or with the code that failed.
#include <windows.h>

#include <cwchar>
#include <string>

#include "update_client.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 6) return 2;
  const std::wstring mode = argv[1];
  HANDLE held = CreateFileW(argv[4], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  DWORD code = 0;
  if (mode == L"kit") {
    code = update_hand_over(argv[2], argv[3], nullptr);
  } else if (mode == L"watched") {
    code = update_hand_over_watched(argv[2], argv[3], (std::wstring(argv[2]) + L"\\update.log").c_str());
  } else {
    std::wstring updater = std::wstring(argv[2]) + L"\\update.exe";
    std::wstring line = L"\"" + updater + L"\" " + argv[3];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(updater.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, argv[2], &startup, &info)) {
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    } else {
      code = GetLastError();
    }
  }
  Sleep(static_cast<DWORD>(std::wcstoul(argv[5], nullptr, 10)));
  CloseHandle(held);
  return static_cast<int>(code);
}
