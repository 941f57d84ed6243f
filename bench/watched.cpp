// The watched hand-over's cost to its caller, and how soon the updater's
// first line comes after it, against the plain hand-over.
//
//   watched.exe KIT_DLL UPDATE_EXE STAGE_EXE MAIN_APP_EXE WORK_DIR TRIALS [--mark]
//
// Each trial makes two fresh install directories (WORK_DIR\t{N}-plain and
// WORK_DIR\t{N}-watched) holding copies of UPDATE_EXE, STAGE_EXE (as
// update-stage.exe) and MAIN_APP_EXE (as mirn.exe) and 100 staged files of
// 4 KiB beside their targets in 10 directories, then hands over in each,
// the two in alternating order: update_hand_over and
// update_hand_over_watched from KIT_DLL (loaded once), each with a log in
// its install directory. It times the call itself, and from the call's
// start until the log holds the updater's first "Replacing " line (polled
// every millisecond by a thread of its own from the call's start on, since
// the line may come before the call returns), then waits for the update's
// end (the updater's file free again; watched, also the watcher's "update
// done" line and its end) and checks that every target is new.
//
// Also the time until the first line's staged file is renamed (the first
// rename), until the application started again (MAIN_APP_EXE, which
// creates started.txt beside itself: bench/started.cpp) runs, and until
// the update's end. Prints "trial N plain|watched CALL_MS FIRST_MS
// RENAME_MS STARTED_MS END_MS" per hand-over, then the medians. With --mark it creates events named
// mark-{plain|watched}-{begin|called|first|end} at those moments, so that a
// wineserver request log (wineserver -f -d2) can be cut into the call, the
// wait for the first line and the rest. Exits with 1 and a line on standard error
// when a trial goes wrong.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using HandOver = DWORD(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*);

constexpr int kDirs = 10;
constexpr int kPerDir = 10;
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

std::wstring target(const std::wstring& install, int d, int f) {
  return install + L"\\d" + std::to_wstring(d) + L"\\f" + std::to_wstring(f) + L".dat";
}

bool make_install(const std::wstring& install, const std::wstring& updater, const std::wstring& stage,
                  const std::wstring& app) {
  if (!CreateDirectoryW(install.c_str(), nullptr) ||
      !CopyFileW(updater.c_str(), (install + L"\\update.exe").c_str(), FALSE) ||
      !CopyFileW(stage.c_str(), (install + L"\\update-stage.exe").c_str(), FALSE) ||
      !CopyFileW(app.c_str(), (install + L"\\mirn.exe").c_str(), FALSE)) {
    return false;
  }
  for (int d = 0; d < kDirs; ++d) {
    if (!CreateDirectoryW((install + L"\\d" + std::to_wstring(d)).c_str(), nullptr)) return false;
    for (int f = 0; f < kPerDir; ++f) {
      const std::wstring staged = install + L"\\d" + std::to_wstring(d) + L"\\_new_f" + std::to_wstring(f) + L".dat";
      if (!write_file(target(install, d, f), content(d, f, "old")) || !write_file(staged, content(d, f, "new"))) {
        return false;
      }
    }
  }
  return true;
}

// A request to the wineserver that names the moment in its log: an event
// is created there by name (a missing file's open never reaches it).
void mark(bool marking, const wchar_t* kind, const wchar_t* moment) {
  if (!marking) return;
  const std::wstring name = std::wstring(L"mark-") + kind + L"-" + moment;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (event != nullptr) CloseHandle(event);
}

// Whether a program's file is free: a running program's cannot be opened
// for writing.
bool free_to_write(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// Whether no watcher's copy in the install directory runs any more.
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

struct Trial {
  double call_ms = 0;
  double first_ms = 0;
  double rename_ms = 0;
  double started_ms = 0;
  double end_ms = 0;
};

bool fail(const char* what, int trial, const wchar_t* kind) {
  std::fprintf(stderr, "watched: trial %d %ls: %s (error %lu)\n", trial, kind, what, GetLastError());
  return false;
}

bool run_trial(HandOver call, bool watched, const std::wstring& install, bool marking, int n, Trial& out) {
  const wchar_t* kind = watched ? L"watched" : L"plain";
  const std::wstring log = install + L"\\update.log";
  mark(marking, kind, L"begin");
  const double t0 = now_ms();
  const double limit = t0 + 60000;
  // The first line is looked for from the call's start on, beside the
  // call: it may come before the call returns.
  double t2 = 0;
  std::thread first_line([&] {
    // The log is read only when its size has changed: a look at its
    // attributes opens nothing, and under Wine asks nothing of the server
    // that the call and the updater use.
    ULONGLONG seen = 0;
    for (;;) {
      WIN32_FILE_ATTRIBUTE_DATA data{};
      const ULONGLONG size = GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &data)
                                 ? (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow
                                 : 0;
      if (size != seen) {
        seen = size;
        if (read_file(log).find("Replacing ") != std::string::npos) break;
      }
      if (now_ms() > limit) return;
      Sleep(1);
    }
    t2 = now_ms();
    mark(marking, kind, L"first");
  });
  const DWORD code = call(install.c_str(), L"mirn.exe", log.c_str());
  const double t1 = now_ms();
  mark(marking, kind, L"called");
  first_line.join();
  if (code != 0) {
    SetLastError(code);
    return fail("the hand-over failed", n, kind);
  }
  if (t2 == 0) return fail("no Replacing line", n, kind);
  // The first rename: the first line's target holds its new bytes.
  const std::string text = read_file(log);
  const std::size_t with = text.find(" with ", text.find("Replacing "));
  const std::size_t line_end = text.find('\n', with);
  if (with == std::string::npos || line_end == std::string::npos) return fail("a torn Replacing line", n, kind);
  const std::string first = text.substr(with + 6, line_end - with - 6);
  const std::wstring first_target(first.begin(), first.end());  // the work directory's names are ASCII
  const std::size_t name_at = first_target.find_last_of(L'\\') + 1;
  const std::wstring first_staged = first_target.substr(0, name_at) + L"_new_" + first_target.substr(name_at);
  // Renamed once the staged name is gone. Opening the target to look would
  // make the updater's rename over it fail while it is open.
  while (GetFileAttributesW(first_staged.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (now_ms() > limit) return fail("the first target was never replaced", n, kind);
    Sleep(1);
  }
  const double t3 = now_ms();
  const std::wstring started = install + L"\\started.txt";
  while (GetFileAttributesW(started.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (now_ms() > limit) return fail("the application was not started again", n, kind);
    Sleep(1);
  }
  const double t4 = now_ms();
  for (;;) {
    const bool done =
        free_to_write(install + L"\\update.exe") &&
        (!watched || (read_file(log).find("update done") != std::string::npos && watchers_ended(install)));
    if (done) break;
    if (now_ms() > limit) return fail("the update did not end", n, kind);
    Sleep(5);
  }
  const double t5 = now_ms();
  mark(marking, kind, L"end");
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kPerDir; ++f) {
      if (read_file(target(install, d, f)) != content(d, f, "new")) return fail("a target is not new", n, kind);
    }
  }
  out.call_ms = t1 - t0;
  out.first_ms = t2 - t0;
  out.rename_ms = t3 - t0;
  out.started_ms = t4 - t0;
  out.end_ms = t5 - t0;
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: watched KIT_DLL UPDATE_EXE STAGE_EXE MAIN_APP_EXE WORK_DIR TRIALS [--mark]\n");
    return 2;
  }
  const std::wstring work = argv[5];
  const int trials = std::max(1, _wtoi(argv[6]));
  const bool marking = argc > 7 && std::wstring(argv[7]) == L"--mark";
  HMODULE kit = LoadLibraryW(argv[1]);
  if (kit == nullptr) return fail("cannot load the kit", 0, L""), 1;
  const auto plain = reinterpret_cast<HandOver>(reinterpret_cast<void*>(GetProcAddress(kit, "update_hand_over")));
  const auto watched =
      reinterpret_cast<HandOver>(reinterpret_cast<void*>(GetProcAddress(kit, "update_hand_over_watched")));
  if (plain == nullptr || watched == nullptr) return fail("the kit lacks a hand-over", 0, L""), 1;
  CreateDirectoryW(work.c_str(), nullptr);

  // Each measure's values, plain and watched.
  struct Series {
    std::vector<double> plain, watched;
    void add(double p, double w) {
      plain.push_back(p);
      watched.push_back(w);
    }
  };
  Series call_ms, first_ms, rename_ms, started_ms, end_ms;
  std::vector<double> ratios, started_ratios;
  for (int n = 0; n < trials; ++n) {
    Trial p, w;
    for (int round = 0; round < 2; ++round) {
      const bool is_watched = (round == 0) == (n % 2 == 0);
      const std::wstring install = work + L"\\t" + std::to_wstring(n) + (is_watched ? L"-watched" : L"-plain");
      if (!make_install(install, argv[2], argv[3], argv[4])) return fail("cannot make the install", n, L""), 1;
      Sleep(300);
      if (!run_trial(is_watched ? watched : plain, is_watched, install, marking, n, is_watched ? w : p)) return 1;
      const Trial& t = is_watched ? w : p;
      std::printf("trial %d %s %.1f %.1f %.1f %.1f %.1f\n", n, is_watched ? "watched" : "plain", t.call_ms, t.first_ms,
                  t.rename_ms, t.started_ms, t.end_ms);
    }
    call_ms.add(p.call_ms, w.call_ms);
    first_ms.add(p.first_ms, w.first_ms);
    rename_ms.add(p.rename_ms, w.rename_ms);
    started_ms.add(p.started_ms, w.started_ms);
    end_ms.add(p.end_ms, w.end_ms);
    ratios.push_back(w.first_ms / p.first_ms);
    started_ratios.push_back(w.started_ms / p.started_ms);
  }
  std::printf("median plain call %.1f first %.1f rename %.1f started %.1f end %.1f\n", median(call_ms.plain),
              median(first_ms.plain), median(rename_ms.plain), median(started_ms.plain), median(end_ms.plain));
  std::printf("median watched call %.1f first %.1f rename %.1f started %.1f end %.1f\n", median(call_ms.watched),
              median(first_ms.watched), median(rename_ms.watched), median(started_ms.watched), median(end_ms.watched));
  std::printf("median first-line ratio %.2f (%.2f-%.2f)\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  std::printf("median started ratio %.2f (%.2f-%.2f)\n", median(started_ratios),
              *std::min_element(started_ratios.begin(), started_ratios.end()),
              *std::max_element(started_ratios.begin(), started_ratios.end()));
  return 0;
}
