// A prepared watched update against the plain hand-over and the watched
// one without a prepare: what the hand-over's call costs its caller, and
// how soon the new version runs after the call's start.
//
//   prepared.exe KIT_DLL UPDATE_EXE STAGE_EXE MAIN_APP_EXE WORK_DIR TRIALS FILES STAGED
//
// Each trial makes four fresh install directories (WORK_DIR\t{N}-plain,
// -watched, -prepared, -held) with copies of UPDATE_EXE, STAGE_EXE (as
// update-stage.exe) and MAIN_APP_EXE (as mirn.exe: bench/started.cpp,
// which creates started.txt beside itself) and FILES files of 4 KiB in
// directories of 100, STAGED of them staged (the same number in each
// directory), then hands over in each, the order rotating from trial to
// trial: update_hand_over; update_hand_over_watched; and
// update_prepare_watched (not timed: the application still runs then),
// a pause, then update_hand_over_watched; and, for the other way to hold
// a prepared updater, update_hand_over while every staged target is held
// open without write sharing, and after a second (the updater waits at its
// first target) those handles closed, timed as the call. It times the hand-over's call
// and, from the call's start, the moment started.txt appears (the new
// version's first line), then waits for the update's end and checks that
// every staged target is new. Prints "trial N KIND CALL_MS STARTED_MS
// PREPARE_MS" per hand-over, then the medians and the medians of the
// per-trial ratios to the plain one. Exits with 1 and a line on standard
// error when a trial goes wrong. Built as bench/run.sh builds watched.cpp
// (MinGW-w64, -static -municode) and run under the same Wine prefix, e.g.
//   wine prepared.exe 'Z:\build\windows\update_client.dll' ... 'Z:\tmp\work' 11 2000 100
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

namespace {

using HandOver = DWORD(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*);
using Prepare = DWORD(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*, const void*);

constexpr int kPerDir = 100;
constexpr std::size_t kFileBytes = 4096;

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

bool write_file(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

std::string read_file(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

std::string content(int dir, int file, const char* version) {
  std::string text = std::string(version) + " " + std::to_string(dir) + "/" + std::to_string(file) + "\n";
  text.resize(kFileBytes, '.');
  return text;
}

std::wstring file_path(const std::wstring& install, int d, int f, bool staged) {
  return install + L"\\d" + std::to_wstring(d) + (staged ? L"\\_new_f" : L"\\f") + std::to_wstring(f) + L".dat";
}

struct Shape {
  int dirs = 0;
  int staged_per_dir = 0;
};

bool make_install(const std::wstring& install, wchar_t** argv, const Shape& shape) {
  if (!CreateDirectoryW(install.c_str(), nullptr) || !CopyFileW(argv[2], (install + L"\\update.exe").c_str(), FALSE) ||
      !CopyFileW(argv[3], (install + L"\\update-stage.exe").c_str(), FALSE) ||
      !CopyFileW(argv[4], (install + L"\\mirn.exe").c_str(), FALSE)) {
    return false;
  }
  for (int d = 0; d < shape.dirs; ++d) {
    if (!CreateDirectoryW((install + L"\\d" + std::to_wstring(d)).c_str(), nullptr)) return false;
    for (int f = 0; f < kPerDir; ++f) {
      if (!write_file(file_path(install, d, f, false), content(d, f, "old"))) return false;
      if (f < shape.staged_per_dir && !write_file(file_path(install, d, f, true), content(d, f, "new"))) return false;
    }
  }
  return true;
}

bool free_to_write(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool watchers_ended(const std::wstring& install) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((install + L"\\update-watch-*.exe").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return true;
  bool ended = true;
  do {
    ended = ended && free_to_write(install + L"\\" + data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return ended;
}

enum Kind { kPlain, kWatched, kPrepared, kHeld };
const char* const kKindNames[] = {"plain", "watched", "prepared", "held"};
constexpr int kKinds = 4;

struct Trial {
  double call_ms = 0;
  double started_ms = 0;
  double prepare_ms = 0;
};

struct Kit {
  HandOver plain;
  HandOver watched;
  Prepare prepare;
};

bool fail(const char* what, int trial, Kind kind, DWORD code = GetLastError()) {
  std::fprintf(stderr, "prepared: trial %d %s: %s (error %lu)\n", trial, kKindNames[kind], what, code);
  return false;
}

bool run_trial(const Kit& kit, Kind kind, const std::wstring& install, const Shape& shape, int n, Trial& out) {
  const std::wstring log = install + L"\\update.log";
  if (kind == kPrepared) {
    const double p0 = now_ms();
    const DWORD prepared = kit.prepare(install.c_str(), L"mirn.exe", log.c_str(), nullptr);
    out.prepare_ms = now_ms() - p0;
    if (prepared != 0) return fail("the prepare failed", n, kind, prepared);
    // The application runs on for a moment after its prepare.
    Sleep(300);
  }
  // The other way to hold a prepared updater: its targets held open
  // without write sharing while it waits at the first, let go at once.
  std::vector<HANDLE> held;
  if (kind == kHeld) {
    for (int d = 0; d < shape.dirs; ++d) {
      for (int f = 0; f < shape.staged_per_dir; ++f) {
        held.push_back(CreateFileW(file_path(install, d, f, false).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
        if (held.back() == INVALID_HANDLE_VALUE) return fail("cannot hold a target", n, kind);
      }
    }
    const DWORD handed = kit.plain(install.c_str(), L"mirn.exe", log.c_str());
    if (handed != 0) return fail("the hand-over failed", n, kind, handed);
    // The updater walks and waits at its first target meanwhile.
    Sleep(1000);
  }
  const HandOver call = kind == kPlain ? kit.plain : kit.watched;
  const double t0 = now_ms();
  const double limit = t0 + 120000;
  DWORD code = 0;
  if (kind == kHeld) {
    for (HANDLE h : held) CloseHandle(h);
  } else {
    code = call(install.c_str(), L"mirn.exe", log.c_str());
  }
  const double t1 = now_ms();
  if (code != 0) return fail("the hand-over failed", n, kind, code);
  const std::wstring started = install + L"\\started.txt";
  while (GetFileAttributesW(started.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (now_ms() > limit) return fail("the application was not started again", n, kind);
    Sleep(1);
  }
  const double t2 = now_ms();
  for (;;) {
    const bool done = free_to_write(install + L"\\update.exe") &&
                      (kind == kPlain || kind == kHeld ||
                       (read_file(log).find("update done") != std::string::npos && watchers_ended(install)));
    if (done) break;
    if (now_ms() > limit) return fail("the update did not end", n, kind);
    Sleep(5);
  }
  for (int d = 0; d < shape.dirs; ++d) {
    for (int f = 0; f < shape.staged_per_dir; ++f) {
      if (read_file(file_path(install, d, f, false)) != content(d, f, "new"))
        return fail("a target is not new", n, kind);
    }
  }
  out.call_ms = t1 - t0;
  out.started_ms = t2 - t0;
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: prepared KIT_DLL UPDATE_EXE STAGE_EXE MAIN_APP_EXE WORK_DIR TRIALS FILES STAGED\n");
    return 2;
  }
  const std::wstring work = argv[5];
  const int trials = std::max(1, _wtoi(argv[6]));
  Shape shape;
  shape.dirs = std::max(1, _wtoi(argv[7]) / kPerDir);
  shape.staged_per_dir = std::clamp(_wtoi(argv[8]) / shape.dirs, 1, kPerDir);
  HMODULE library = LoadLibraryW(argv[1]);
  if (library == nullptr) return fail("cannot load the kit", 0, kPlain), 1;
  const auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(library, name)); };
  const Kit kit{reinterpret_cast<HandOver>(find("update_hand_over")),
                reinterpret_cast<HandOver>(find("update_hand_over_watched")),
                reinterpret_cast<Prepare>(find("update_prepare_watched"))};
  if (kit.plain == nullptr || kit.watched == nullptr || kit.prepare == nullptr) {
    return fail("the kit lacks a call", 0, kPlain), 1;
  }
  CreateDirectoryW(work.c_str(), nullptr);
  std::vector<double> call[kKinds], started[kKinds], prepare_ms, watched_ratio, prepared_ratio, held_ratio;
  for (int n = 0; n < trials; ++n) {
    Trial t[kKinds];
    for (int round = 0; round < kKinds; ++round) {
      const Kind kind = static_cast<Kind>((round + n) % kKinds);
      const std::wstring install = work + L"\\t" + std::to_wstring(n) + L"-" +
                                   std::wstring(kKindNames[kind], kKindNames[kind] + std::strlen(kKindNames[kind]));
      if (!make_install(install, argv, shape)) return fail("cannot make the install", n, kind), 1;
      Sleep(300);
      if (!run_trial(kit, kind, install, shape, n, t[kind])) return 1;
      std::printf("trial %d %s %.1f %.1f %.1f\n", n, kKindNames[kind], t[kind].call_ms, t[kind].started_ms,
                  t[kind].prepare_ms);
      std::fflush(stdout);
    }
    for (int k = 0; k < kKinds; ++k) {
      call[k].push_back(t[k].call_ms);
      started[k].push_back(t[k].started_ms);
    }
    prepare_ms.push_back(t[kPrepared].prepare_ms);
    watched_ratio.push_back(t[kWatched].started_ms / t[kPlain].started_ms);
    prepared_ratio.push_back(t[kPrepared].started_ms / t[kPlain].started_ms);
    held_ratio.push_back(t[kHeld].started_ms / t[kPlain].started_ms);
  }
  std::printf("files %d staged %d trials %d\n", shape.dirs * kPerDir, shape.dirs * shape.staged_per_dir, trials);
  for (int k = 0; k < kKinds; ++k) {
    std::printf("median %s call %.1f started %.1f\n", kKindNames[k], median(call[k]), median(started[k]));
  }
  std::printf("median prepare %.1f\n", median(prepare_ms));
  const auto range = [](const std::vector<double>& v) {
    return std::pair{*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
  };
  std::printf("median started ratio watched/plain %.2f (%.2f-%.2f)\n", median(watched_ratio),
              range(watched_ratio).first, range(watched_ratio).second);
  std::printf("median started ratio prepared/plain %.2f (%.2f-%.2f)\n", median(prepared_ratio),
              range(prepared_ratio).first, range(prepared_ratio).second);
  std::printf("median started ratio held/plain %.2f (%.2f-%.2f)\n", median(held_ratio), range(held_ratio).first,
              range(held_ratio).second);
  return 0;
}
