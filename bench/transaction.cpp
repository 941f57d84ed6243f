// The cost of the watched update's transaction around one run of the real
// update.exe, timed in one process with the kit's own engine:
//
//   transaction.exe INSTALL_DIR plain|done|rollback
//
// keeps the old version (every target of a staged file kept as a hard link,
// the journal written durably), runs INSTALL_DIR\update.exe mirn.exe as the
// watcher starts it and waits for it, then settles: with the updater's
// status (0, the whole new version: the journal marked completing, the kept
// files, the journal removed, the outcome written), or, for "rollback", as
// if it had failed (every replaced file renamed back to its staged name and
// its kept file over it, write-through, then the same clearing). Prints one
// line: "keep_ms updater_ms settle_ms files", and exits 1 when a step fails
// or the tree does not end as the mode says. "plain" runs the updater alone,
// as a hand-over without the watcher does (keep and settle 0).
//
// Before each step it creates (and closes) an event named
// "bench-step-{mode}-{step}" (keep, updater, settle, end): in the request
// log of a wineserver started with -f -d2 the requests between two of them
// are the round trips of that step (bench/transaction.py counts them).
#include "client/transaction/transaction.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

double now_ms() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Runs update.exe with the application's name, as the watcher does, and
// gives its exit status (or -1 when it cannot be started).
long run_updater(const std::wstring& dir) {
  const std::wstring exe = dir + L"\\update.exe";
  std::wstring line = L"\"" + exe + L"\" mirn.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, dir.c_str(),
                      &startup, &info)) {
    return -1;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<long>(code);
}

// A mark in the wineserver's request log.
void mark(const std::wstring& mode, const wchar_t* step) {
  const std::wstring name = L"bench-step-" + mode + L"-" + step;
  CloseHandle(CreateEventW(nullptr, FALSE, FALSE, name.c_str()));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring dir = argv[1];
  const std::wstring mode = argv[2];
  if (mode != L"plain" && mode != L"done" && mode != L"rollback") return 2;
  const Path install(dir.begin(), dir.end());
  if (mode == L"plain") {
    mark(mode, L"updater");
    const double start = now_ms();
    const long status = run_updater(dir);
    const double end = now_ms();
    mark(mode, L"end");
    if (status != 0) {
      std::fprintf(stderr, "update.exe ended with %ld\n", status);
      return 1;
    }
    std::printf("0 %.2f 0 0\n", end - start);
    return 0;
  }

  mark(mode, L"keep");
  const double t0 = now_ms();
  auto kit = kit_paths(install);
  if (!kit.ok()) return 1;
  auto journal = keep_old_version(*kit);
  const double t1 = now_ms();
  mark(mode, L"updater");
  if (!journal.ok()) {
    std::fprintf(stderr, "keep failed: %lu\n", static_cast<unsigned long>(journal.error().code));
    return 1;
  }
  const long status = run_updater(dir);
  const double t2 = now_ms();
  mark(mode, L"settle");
  if (status != 0) {
    std::fprintf(stderr, "update.exe ended with %ld\n", status);
    return 1;
  }
  const Outcome outcome = settle(*kit, *journal, mode == L"done" ? 0u : 1u, UpdaterReport{}, nullptr, nullptr);
  const double t3 = now_ms();
  mark(mode, L"end");
  const OutcomeResult wanted = mode == L"done" ? OutcomeResult::done : OutcomeResult::rolled_back;
  if (outcome.result != wanted) {
    std::fprintf(stderr, "the update did not end as asked\n");
    return 1;
  }
  std::printf("%.2f %.2f %.2f %zu\n", t1 - t0, t2 - t1, t3 - t2, journal->entries.size());
  return 0;
}
