// A stand-in for the main application that the updater starts.
//
// It records how it was started, so that a test can check the launch:
//   exe                the path of its own file
//   command_line       GetCommandLineW, exactly
//   current_directory  GetCurrentDirectoryW
//   env                the value of STANDIN_ENV (the entry is left out when unset)
//   stdin, stdout, stderr
//                      "none" for a null or invalid handle, otherwise the
//                      handle's type: "disk", "char", "pipe" or "unknown"
// The record goes to the file named by STANDIN_RECORD as UTF-16LE entries
// "key=value", each ended by a NUL unit (no value can hold a NUL). It is
// written beside that name first and then renamed into place, so a reader
// never sees half a record.
//
// It writes "mirn stand-in ran\n" to its standard output when it has one
// (built with STANDIN_VERSION defined, "mirn stand-in {version} ran\n").
// STANDIN_SLEEP_MS makes it wait that long before it records anything, and
// STANDIN_EXIT_CODE sets its exit status (0 otherwise).
//
// For showing an update while the application still runs:
//   STANDIN_HOLD   a file that it keeps open without write sharing until it
//                  ends, as an application holds its data files
//   STANDIN_READY  a file that it creates once it holds STANDIN_HOLD, before
//                  it sleeps, so that a script knows it is running
// Built with STANDIN_KIT (and the staging kit, as the demo's versions), it
// starts as the authors' guide says an application does: update_recover
// first (with STANDIN_UPDATE_LOG, or update.log in its own directory, as the
// log), printing its code; it exits at once on
// ERROR_SUCCESS_RESTART_REQUIRED and on ERROR_BUSY (a watched update still
// runs: the user started it in the middle; the update's window, if any, is
// in front now). It then prints how the last watched
// update ended (update_last_outcome), and updates itself as an application
// would, before it sleeps:
//   STANDIN_UPDATE_FROM  a directory holding the new files under their
//                        final names: each is staged through the kit into
//                        its own directory, after discarding what an
//                        earlier attempt left, and then it hands over to
//                        the updater (argument mirn.exe); the variable is
//                        removed from its environment first, so that the
//                        new version, which inherits it through the
//                        updater, does not update itself again
//   STANDIN_UPDATE_LOG   the hand-over's log (none when unset); with
//                        STANDIN_UPDATE_WATCHED set as well, the hand-over
//                        is a watched one (update-stage.exe lies beside it)
// A version that handed over writes no record: STANDIN_RECORD, which the new
// version inherits through the updater, is then the new version's.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#ifdef STANDIN_KIT
#include "update_client.h"
#ifdef STANDIN_VERSION
#define STANDIN_KIT_VERSION L"" STANDIN_VERSION
#else
#define STANDIN_KIT_VERSION L"1.0"
#endif
#endif

namespace {

std::wstring environment_value(const wchar_t* name, bool* present = nullptr) {
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      if (present) *present = false;
      return {};
    }
    if (n < value.size()) {
      value.resize(n);
      if (present) *present = true;
      return value;
    }
    value.resize(n);
  }
}

DWORD environment_number(const wchar_t* name) {
  const std::wstring text = environment_value(name);
  return text.empty() ? 0 : static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
}

std::wstring handle_kind(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return L"none";
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return L"disk";
    case FILE_TYPE_CHAR:
      return L"char";
    case FILE_TYPE_PIPE:
      return L"pipe";
    default:
      return L"unknown";
  }
}

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::wstring current_directory() {
  std::wstring dir(32768, L'\0');
  dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
  return dir;
}

void add(std::wstring& record, const wchar_t* key, const std::wstring& value) {
  record += key;
  record += L'=';
  record += value;
  record += L'\0';
}

bool write_record(const std::wstring& target, const std::wstring& record) {
  const std::wstring part = target + L".part";
  const HANDLE file =
      CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(record.size() * sizeof(wchar_t));
  const bool ok = WriteFile(file, record.data(), size, &written, nullptr) && written == size;
  CloseHandle(file);
  return ok && MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

#ifdef STANDIN_KIT
// Stages every file below `from` (relative names kept) into `install_dir`.
DWORD stage_tree(const std::wstring& install_dir, const std::wstring& from, const std::wstring& relative) {
  WIN32_FIND_DATAW data;
  const std::wstring dir = relative.empty() ? from : from + L"\\" + relative;
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD code = 0;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring below = relative.empty() ? name : relative + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      code = stage_tree(install_dir, from, below);
    } else {
      code = update_stage_file(install_dir.c_str(), below.c_str(), (from + L"\\" + below).c_str(), nullptr);
      std::wprintf(L"mirn " STANDIN_KIT_VERSION L" staged %ls through the kit: %lu\n", below.c_str(),
                   static_cast<unsigned long>(code));
    }
  } while (code == 0 && FindNextFileW(search, &data));
  FindClose(search);
  return code;
}

std::wstring own_directory() {
  const std::wstring exe = own_path();
  return exe.substr(0, exe.find_last_of(L'\\'));
}

void say(const wchar_t* format, unsigned long value) {
  std::wprintf(format, value);
  std::fflush(stdout);
}

// The start of an application that uses the watched hand-over: an update
// left by a stopped watcher is finished first. False: exit now.
bool recover_at_start(const std::wstring& log) {
  const std::wstring install_dir = own_directory();
  const std::wstring log_path = log.empty() ? install_dir + L"\\update.log" : log;
  const DWORD code = update_recover(install_dir.c_str(), L"mirn.exe", log_path.c_str());
  say(L"mirn " STANDIN_KIT_VERSION L": update_recover: %lu\n", code);
  if (code == ERROR_SUCCESS_RESTART_REQUIRED || code == ERROR_BUSY) return false;
  update_outcome outcome{};
  outcome.size = sizeof outcome;
  const DWORD read = update_last_outcome(install_dir.c_str(), &outcome);
  if (read != 0) {
    say(L"mirn " STANDIN_KIT_VERSION L": no outcome of a watched update (%lu)\n", read);
  } else {
    static const wchar_t* const kResults[] = {L"?", L"done", L"rolled back", L"incomplete"};
    std::wprintf(L"mirn " STANDIN_KIT_VERSION L": the last watched update: %ls%ls, status %ls, %lu put back\n",
                 outcome.result <= 3 ? kResults[outcome.result] : kResults[0],
                 outcome.recovered ? L" (recovered)" : L"",
                 outcome.has_status ? std::to_wstring(outcome.status).c_str() : L"unknown",
                 static_cast<unsigned long>(outcome.put_back));
    std::fflush(stdout);
  }
  return true;
}

DWORD update_myself(const std::wstring& from, const std::wstring& log, bool watched) {
  const std::wstring install_dir = own_directory();
  // The new version inherits the environment through the updater: it must
  // not find the instruction to update again.
  SetEnvironmentVariableW(L"STANDIN_UPDATE_FROM", nullptr);
  DWORD code = update_discard_staged(install_dir.c_str(), nullptr);
  if (code == 0) code = stage_tree(install_dir, from, L"");
  if (code == 0 && watched) {
    code = update_hand_over_watched(install_dir.c_str(), L"mirn.exe", log.c_str());
  } else if (code == 0) {
    code = update_hand_over(install_dir.c_str(), L"mirn.exe", log.empty() ? nullptr : log.c_str());
  }
  std::wprintf(L"mirn " STANDIN_KIT_VERSION L" handed over to the updater: %lu\n", static_cast<unsigned long>(code));
  std::fflush(stdout);
  return code;
}
#endif

}  // namespace

int wmain() {
  bool hold_wanted = false;
  const std::wstring hold = environment_value(L"STANDIN_HOLD", &hold_wanted);
  HANDLE held = INVALID_HANDLE_VALUE;
  if (hold_wanted) {
    held = CreateFileW(hold.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (held == INVALID_HANDLE_VALUE) return 4;
  }
  bool ready_wanted = false;
  const std::wstring ready = environment_value(L"STANDIN_READY", &ready_wanted);
  if (ready_wanted) {
    const HANDLE marker =
        CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) return 5;
    CloseHandle(marker);
  }

#ifdef STANDIN_KIT
  if (!recover_at_start(environment_value(L"STANDIN_UPDATE_LOG"))) return 0;
  bool update_wanted = false;
  const std::wstring update_from = environment_value(L"STANDIN_UPDATE_FROM", &update_wanted);
  bool watched = false;
  environment_value(L"STANDIN_UPDATE_WATCHED", &watched);
  if (update_wanted && update_myself(update_from, environment_value(L"STANDIN_UPDATE_LOG"), watched) != 0) return 6;
#else
  const bool update_wanted = false;
#endif

  const DWORD delay = environment_number(L"STANDIN_SLEEP_MS");
  if (delay != 0) Sleep(delay);

  std::wstring record;
  add(record, L"exe", own_path());
  add(record, L"command_line", GetCommandLineW());
  add(record, L"current_directory", current_directory());
  bool env_present = false;
  const std::wstring env = environment_value(L"STANDIN_ENV", &env_present);
  if (env_present) add(record, L"env", env);
  add(record, L"stdin", handle_kind(STD_INPUT_HANDLE));
  add(record, L"stdout", handle_kind(STD_OUTPUT_HANDLE));
  add(record, L"stderr", handle_kind(STD_ERROR_HANDLE));

  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
#ifdef STANDIN_VERSION
    static const char line[] = "mirn stand-in " STANDIN_VERSION " ran\n";
#else
    static const char line[] = "mirn stand-in ran\n";
#endif
    DWORD written = 0;
    WriteFile(out, line, sizeof line - 1, &written, nullptr);
  }

  bool record_wanted = false;
  const std::wstring target = environment_value(L"STANDIN_RECORD", &record_wanted);
  const bool recorded = !record_wanted || update_wanted || write_record(target, record);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  if (!recorded) return 3;
  return static_cast<int>(environment_number(L"STANDIN_EXIT_CODE"));
}
