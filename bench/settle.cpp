// One hand-over of bench/settle.py's rounds, timed to the new version's
// first line and to its update_recover's return.
//
//   settle.exe KIT_DLL INSTALL_DIR plain|watched|prepared [--mark]
//
// INSTALL_DIR holds update.exe, update-stage.exe, update_client.dll, the
// staged files and, as mirn.exe, bench/recovering.cpp (the new version: it
// writes started.txt with the moment of its first line and of its
// update_recover's begin and end). The hand-over is update_hand_over
// (plain) or update_hand_over_watched (watched) from KIT_DLL, with the log
// INSTALL_DIR\update.log; "prepared" calls update_prepare_watched first
// (while the application would still run) and then
// update_hand_over_watched, and when the DLL does not export it prints "no
// prepare in this build" and exits with 3. It waits for the new version's
// line and for the update's end (update.exe free again; watched, also the
// watcher's outcome line and no watcher's copy running), then prints
//
//   call MS first MS recover_begin MS recover_end MS code N end MS prepare MS
//
// the times from the hand-over's call on (prepare: the prepare's own time,
// 0 without one), N update_recover's code. With --mark it creates the
// events mark-KIND-begin and mark-KIND-called around the call, for the
// wineserver's request log (the new version marks its first line itself).
// Exits with 1 and a line on standard error when the hand-over goes wrong.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct update_watch_options;
using HandOver = DWORD(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*);
using Prepare = DWORD(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*, const update_watch_options*);

double now_ms() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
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

void mark(bool marking, const std::wstring& kind, const wchar_t* moment) {
  if (!marking) return;
  const std::wstring name = L"mark-" + kind + L"-" + moment;
  if (HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str())) CloseHandle(event);
}

// A running program's file cannot be opened for writing.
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

int fail(const char* what, DWORD code = GetLastError()) {
  std::fprintf(stderr, "settle: %s (code %lu)\n", what, code);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: settle KIT_DLL INSTALL_DIR plain|watched|prepared [--mark]\n");
    return 2;
  }
  const std::wstring install = argv[2];
  const std::wstring kind = argv[3];
  const bool marking = argc > 4 && std::wstring(argv[4]) == L"--mark";
  const bool watched = kind != L"plain";
  HMODULE kit = LoadLibraryW(argv[1]);
  if (kit == nullptr) return fail("cannot load the kit");
  const auto call = reinterpret_cast<HandOver>(
      reinterpret_cast<void*>(GetProcAddress(kit, watched ? "update_hand_over_watched" : "update_hand_over")));
  if (call == nullptr) return fail("the kit lacks the hand-over");
  const std::wstring log = install + L"\\update.log";
  double prepare_ms = 0;
  if (kind == L"prepared") {
    const auto prepare =
        reinterpret_cast<Prepare>(reinterpret_cast<void*>(GetProcAddress(kit, "update_prepare_watched")));
    if (prepare == nullptr) {
      std::printf("no prepare in this build\n");
      return 3;
    }
    const double p0 = now_ms();
    if (const DWORD code = prepare(install.c_str(), L"mirn.exe", log.c_str(), nullptr)) {
      return fail("the prepare failed", code);
    }
    prepare_ms = now_ms() - p0;
  }
  mark(marking, kind, L"begin");
  const double t0 = now_ms();
  const DWORD code = call(install.c_str(), L"mirn.exe", log.c_str());
  const double t1 = now_ms();
  mark(marking, kind, L"called");
  if (code != 0) return fail("the hand-over failed", code);
  const double limit = t0 + 120000;
  const std::wstring started = install + L"\\started.txt";
  while (GetFileAttributesW(started.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (now_ms() > limit) return fail("the new version did not start");
    Sleep(1);
  }
  double first = 0, begin = 0, end = 0;
  unsigned long recovered = 0;
  if (std::sscanf(read_file(started).c_str(), "%lf %lf %lf %lu", &first, &begin, &end, &recovered) != 4) {
    return fail("a torn started.txt");
  }
  for (;;) {
    const std::string text = watched ? read_file(log) : std::string();
    const bool done = free_to_write(install + L"\\update.exe") &&
                      (!watched || (text.find("update done") != std::string::npos && watchers_ended(install)));
    if (done) break;
    if (watched && text.find("update rolled back") != std::string::npos) return fail("the update rolled back", 0);
    if (now_ms() > limit) return fail("the update did not end");
    Sleep(5);
  }
  const double t5 = now_ms();
  std::printf("call %.1f first %.1f recover_begin %.1f recover_end %.1f code %lu end %.1f prepare %.1f\n", t1 - t0,
              first - t0, begin - t0, end - t0, recovered, t5 - t0, prepare_ms);
  return 0;
}
