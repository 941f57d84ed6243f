// Release-to-rename latency of the updater.
//
//   latency.exe UPDATE_EXE MAIN_APP_EXE WORK_DIR TRIALS
//
// Each trial makes a small install directory WORK_DIR\trial-N holding copies
// of UPDATE_EXE and MAIN_APP_EXE (as mirn.exe), a target data.bin and its
// staged version _new_data.bin. It holds data.bin open without write
// sharing, starts the updater there with the argument mirn.exe, keeps the
// file held for a while (varied from trial to trial so that the release falls
// at a different point of the updater's poll period each time), releases it,
// and polls every millisecond until the staged file is gone. The latency is
// the time from the release to that moment.
//
// Prints one line per trial, "trial N MS", then "median MS max MS". Exits
// with 1 and a line on standard error when a trial goes wrong: the updater
// renamed while the file was held, ended before the release, never renamed,
// left the old content in place or ended with a status other than 0.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Handle {
  HANDLE handle = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
  }
  explicit operator bool() const { return handle != nullptr; }
};

double now_ms() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1000.0 / frequency;
}

bool fail(const wchar_t* what, int trial) {
  std::fwprintf(stderr, L"latency: trial %d: %ls (error %lu)\n", trial, what, GetLastError());
  return false;
}

bool write_file(const std::wstring& path, const char* text) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) return false;
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(std::char_traits<char>::length(text));
  return WriteFile(file.handle, text, size, &written, nullptr) && written == size;
}

std::string read_file(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  char buffer[64];
  DWORD read = 0;
  if (!ReadFile(file.handle, buffer, sizeof buffer, &read, nullptr)) return {};
  return std::string(buffer, read);
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Runs one trial and stores its latency in `latency_ms`.
bool run_trial(int trial, const std::wstring& updater, const std::wstring& main_app, const std::wstring& work,
               double& latency_ms) {
  const std::wstring dir = work + L"\\trial-" + std::to_wstring(trial);
  const std::wstring target = dir + L"\\data.bin";
  const std::wstring staged = dir + L"\\_new_data.bin";
  const std::wstring installed_updater = dir + L"\\update.exe";
  if (!CreateDirectoryW(dir.c_str(), nullptr)) return fail(L"cannot create the trial directory", trial);
  if (!CopyFileW(updater.c_str(), installed_updater.c_str(), TRUE) ||
      !CopyFileW(main_app.c_str(), (dir + L"\\mirn.exe").c_str(), TRUE) || !write_file(target, "old") ||
      !write_file(staged, "new")) {
    return fail(L"cannot set up the trial directory", trial);
  }

  Handle held(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!held) return fail(L"cannot hold the target", trial);

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device.handle;
  startup.hStdOutput = null_device.handle;
  startup.hStdError = null_device.handle;
  std::wstring command_line = L"\"" + installed_updater + L"\" mirn.exe";
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(installed_updater.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(),
                      &startup, &process)) {
    return fail(L"cannot start the updater", trial);
  }
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);

  // 400 ms covers the updater's start-up under Wine with room to spare; the
  // offset walks the release through the whole poll period.
  Sleep(static_cast<DWORD>(400 + (trial * 37) % 100));
  if (WaitForSingleObject(process_handle.handle, 0) != WAIT_TIMEOUT)
    return fail(L"the updater ended while the target was held", trial);
  if (!exists(staged)) return fail(L"the staged file was renamed while the target was held", trial);

  held.reset();
  const double released = now_ms();
  while (exists(staged)) {
    if (now_ms() - released > 10000) return fail(L"no rename within 10 s of the release", trial);
    Sleep(1);
  }
  latency_ms = now_ms() - released;

  if (read_file(target) != "new") return fail(L"the target does not hold the new content", trial);
  if (WaitForSingleObject(process_handle.handle, 10000) != WAIT_OBJECT_0)
    return fail(L"the updater did not end", trial);
  DWORD status = 0;
  GetExitCodeProcess(process_handle.handle, &status);
  if (status != 0) return fail(L"the updater ended with a status other than 0", trial);
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fwprintf(stderr, L"usage: latency.exe UPDATE_EXE MAIN_APP_EXE WORK_DIR TRIALS\n");
    return 2;
  }
  const int trials = std::max(1, _wtoi(argv[4]));
  std::vector<double> latencies;
  for (int trial = 0; trial < trials; ++trial) {
    double latency_ms = 0;
    if (!run_trial(trial, argv[1], argv[2], argv[3], latency_ms)) return 1;
    latencies.push_back(latency_ms);
    std::wprintf(L"trial %d %.3f\n", trial, latency_ms);
    std::fflush(stdout);
  }
  std::wprintf(L"median %.3f max %.3f\n", median(latencies), *std::max_element(latencies.begin(), latencies.end()));
  return 0;
}
