// The watcher's steps before it starts the updater, each timed on its own:
// what a watched hand-over adds before the updater's first line.
//
//   watch_phases.exe WORK_DIR TRIALS
//
// Each trial makes WORK_DIR\p{N} with 100 staged files of 4 KiB beside
// their targets in 10 directories (as bench/watched.cpp does) and times,
// as the watcher runs them: taking the install lock, the recovery's look
// for a stopped update, the check (update_check_staged's walk and opens),
// and the keep step (a hard link per target and the durable journal); then
// rolls the keep back. Prints "trial N lock MS recover MS check MS keep MS",
// then the medians. Links the kit's static library (its internal headers).
#include "client/check/check.h"
#include "client/store/install_lock.h"
#include "client/transaction/transaction.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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

bool write_file(const std::wstring& path, char fill) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string bytes(4096, fill);
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

bool make_install(const std::wstring& install) {
  if (!CreateDirectoryW(install.c_str(), nullptr) || !write_file(install + L"\\mirn.exe", 'm') ||
      !write_file(install + L"\\update.exe", 'u')) {
    return false;
  }
  for (int d = 0; d < 10; ++d) {
    const std::wstring dir = install + L"\\d" + std::to_wstring(d);
    if (!CreateDirectoryW(dir.c_str(), nullptr)) return false;
    for (int f = 0; f < 10; ++f) {
      if (!write_file(dir + L"\\f" + std::to_wstring(f) + L".dat", 'o') ||
          !write_file(dir + L"\\_new_f" + std::to_wstring(f) + L".dat", 'n')) {
        return false;
      }
    }
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: watch_phases WORK_DIR TRIALS\n");
    return 2;
  }
  const std::wstring work = argv[1];
  const int trials = std::max(1, _wtoi(argv[2]));
  CreateDirectoryW(work.c_str(), nullptr);
  std::vector<double> lock_ms, recover_ms, check_ms, keep_ms;
  for (int n = 0; n < trials; ++n) {
    const std::wstring install = work + L"\\p" + std::to_wstring(n);
    if (!make_install(install)) {
      std::fprintf(stderr, "watch_phases: cannot make %ls\n", install.c_str());
      return 1;
    }
    Sleep(300);
    const Path dir(install.begin(), install.end());
    const double t0 = now_ms();
    auto paths = kit_paths(dir);
    if (!paths.ok()) return 1;
    const KitPaths& kit = *paths;
    auto lock = take_install_lock(kit);
    const double t1 = now_ms();
    auto recovered = recover(kit, nullptr, nullptr);
    const double t2 = now_ms();
    const auto problem = find_staging_problem(kit, u"mirn.exe");
    const double t3 = now_ms();
    auto journal = keep_old_version(kit);
    const double t4 = now_ms();
    if (!lock.ok() || !recovered.ok() || problem || !journal.ok()) {
      std::fprintf(stderr, "watch_phases: trial %d: a step failed\n", n);
      return 1;
    }
    (void)settle(kit, *journal, 1, {}, nullptr, nullptr);
    std::printf("trial %d lock %.1f recover %.1f check %.1f keep %.1f\n", n, t1 - t0, t2 - t1, t3 - t2, t4 - t3);
    lock_ms.push_back(t1 - t0);
    recover_ms.push_back(t2 - t1);
    check_ms.push_back(t3 - t2);
    keep_ms.push_back(t4 - t3);
  }
  std::printf("median lock %.1f recover %.1f check %.1f keep %.1f\n", median(lock_ms), median(recover_ms),
              median(check_ms), median(keep_ms));
  return 0;
}
