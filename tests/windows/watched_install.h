// The pieces of the watched hand-over's tests: an install directory with
// the updater, the kit's command and the stand-in, a temporary directory of
// its own, the watchers that run, and the log's lines.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"

namespace watched {

using harness::InstallDir;
using std::chrono::milliseconds;
using Environment = std::vector<std::pair<std::wstring, std::optional<std::wstring>>>;

inline constexpr std::wstring_view kWatcherStart = L"update-watch-";

// The lines of a file, without their line feeds.
inline std::vector<std::string> lines_of(const std::wstring& path) {
  std::vector<std::string> lines;
  const std::string text = harness::read_file(path).value_or("");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
  return lines;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

// The running processes whose entry (its executable's name and id) passes
// `wanted`.
template <class Wanted>
std::vector<DWORD> processes_where(Wanted wanted) {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (wanted(entry)) ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

// Waits on the processes that `running` lists, as long as it lists any;
// false when one still runs after `timeout`.
template <class Running>
bool wait_until_none_runs(Running running, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<DWORD> ids = running();
    if (ids.empty()) return true;
    for (const DWORD id : ids) {
      harness::Handle p(OpenProcess(SYNCHRONIZE, FALSE, id));
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (p.valid()) WaitForSingleObject(p.get(), static_cast<DWORD>(left.count()));
    }
  }
}

// The running processes whose executable is a watcher's copy.
inline std::vector<DWORD> watcher_processes() {
  return processes_where(
      [](const PROCESSENTRY32W& entry) { return std::wstring_view(entry.szExeFile).starts_with(kWatcherStart); });
}

// Waits until no watcher runs any more; false when one still runs after
// `timeout`.
inline bool wait_for_watchers(milliseconds timeout = milliseconds(30000)) {
  return wait_until_none_runs(watcher_processes, timeout);
}

// The running processes started from the file `exe` (a full path).
inline std::vector<DWORD> processes_of(const std::wstring& exe) {
  const std::wstring_view name = std::wstring_view(exe).substr(exe.find_last_of(L'\\') + 1);
  const auto same = [](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
  };
  return processes_where([&](const PROCESSENTRY32W& entry) {
    if (!same(entry.szExeFile, name)) return false;
    harness::Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    return p.valid() && QueryFullProcessImageNameW(p.get(), 0, image.data(), &size) &&
           same(std::wstring_view(image).substr(0, size), exe);
  });
}

// Waits until no process runs from the file `exe` any more; false when one
// still runs after `timeout`.
inline bool wait_for_end_of(const std::wstring& exe, milliseconds timeout) {
  return wait_until_none_runs([&] { return processes_of(exe); }, timeout);
}

inline std::vector<std::wstring> watcher_copies(const std::wstring& dir) {
  std::vector<std::wstring> copies;
  for (const std::wstring& name : harness::list_dir(dir)) {
    if (name.starts_with(kWatcherStart)) copies.push_back(name);
  }
  return copies;
}

// An install directory with the updater, the kit's command and the
// stand-in application, a temporary directory of its own, and the
// environment that points there.
class WatchedInstall {
 public:
  WatchedInstall() : install_(options(false)), temp_(options(true)) {
    ok_ =
        install_.ok() && temp_.ok() &&
        CopyFileW(harness::built_beside(L"update-stage.exe").c_str(), install_.path(L"update-stage.exe").c_str(), TRUE);
  }
  ~WatchedInstall() { EXPECT_TRUE(wait_for_watchers()) << "a watcher still runs"; }
  WatchedInstall(const WatchedInstall&) = delete;
  WatchedInstall& operator=(const WatchedInstall&) = delete;

  bool ok() const { return ok_; }
  const InstallDir& install() const { return install_; }
  std::wstring temp() const { return temp_.dir(); }
  std::wstring log() const { return install_.path(L"update.log"); }
  std::wstring record() const { return install_.path(L"record"); }

  // A program with these arguments, with the test's temporary directory
  // and the stand-in's record in its environment.
  harness::RunResult run(const std::wstring& program, const std::wstring& arguments, Environment env = {},
                         const std::wstring& current_directory = {}) const {
    harness::RunOptions run;
    run.environment = {{L"TMP", temp()}, {L"TEMP", temp()}, {L"STANDIN_RECORD", record()}};
    run.environment.insert(run.environment.end(), env.begin(), env.end());
    run.current_directory = current_directory;
    return harness::run(program, L"update-stage.exe " + arguments, run);
  }

  // update-stage.exe with these arguments, run from the build directory so
  // that only the watched hand-over's own copy runs from elsewhere.
  harness::RunResult command(const std::wstring& arguments, Environment env = {},
                             const std::wstring& current_directory = {}) const {
    return run(harness::built_beside(L"update-stage.exe"), arguments, std::move(env), current_directory);
  }

  std::wstring hand_over_arguments() const {
    return L"hand-over " + linux_shell::argument(install_.dir()) + L" mirn.exe --log " + linux_shell::argument(log()) +
           L" --watch";
  }
  harness::RunResult hand_over(Environment env = {}) const { return command(hand_over_arguments(), std::move(env)); }

  // Waits for the watcher's status line and then for the watcher's end,
  // each for at most `timeout`.
  bool wait_for_end(milliseconds timeout = milliseconds(30000)) const {
    return harness::wait_for_text(log(), "updater exit status: ", timeout) && wait_for_watchers(timeout);
  }

 private:
  static harness::InstallOptions options(bool temp) {
    harness::InstallOptions o;
    o.with_updater = !temp;
    o.with_standin = !temp;
    return o;
  }

  InstallDir install_;
  InstallDir temp_;
  bool ok_ = false;
};

// An inheritable handle that appends to `path` (created when missing), as
// the watched hand-over gives the log to the watcher.
inline harness::Handle append_for_child(const std::wstring& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return harness::Handle(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The watcher itself, started as a watched hand-over starts it (the log as
// its standard output and error, the stand-in's record in its
// environment), without the hand-over's check, for the application `app`.
inline child::Process start_watcher(const WatchedInstall& w, const std::wstring& app = L"mirn.exe") {
  const harness::ScopedEnv record(L"STANDIN_RECORD", w.record());
  const harness::Handle log_file = append_for_child(w.log());
  if (!log_file.valid()) return child::Process(GetLastError());  // not started: the log cannot be opened
  return child::start(
      harness::built_beside(L"update-stage.exe"),
      L"update-stage.exe watch " + linux_shell::argument(w.install().dir()) + L" " + linux_shell::argument(app),
      {nullptr, log_file.get(), log_file.get()});
}

inline std::string path8(const InstallDir& install, std::wstring_view relative) {
  return harness::utf8(install.path(relative));
}

}  // namespace watched
