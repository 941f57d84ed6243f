// The fetch through the DLL, timed inside the process: loads
// update_client.dll, calls update_fetch once and prints one line,
//   code C ms T fetched N bytes B kept K
// T being the call's own time (QueryPerformanceCounter), without the
// process's start under Wine.
//
//   fetch_call.exe DLL INSTALL_DIR FEED_URL PUBLIC_KEY CHANNEL
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

struct Options {
  uint32_t size;
  const wchar_t* channel;
  void (*progress)(void*, uint64_t, uint64_t);
  void* context;
  const volatile LONG* cancel;
  HANDLE cancel_event;
  const char* installed_version;
  int allow_downgrade;
};

struct Result {
  uint32_t size;
  int up_to_date;
  char version[64];
  uint64_t files_fetched;
  uint64_t bytes_fetched;
  uint64_t files_kept;
  uint64_t files_reused;
  uint64_t files_dropped;
};

using Fetch = DWORD (*)(const wchar_t*, const wchar_t*, const wchar_t*, const Options*, Result*);

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 6) {
    std::fputs("usage: fetch_call.exe DLL INSTALL_DIR FEED_URL PUBLIC_KEY CHANNEL\n", stderr);
    return 2;
  }
  HMODULE dll = LoadLibraryW(argv[1]);
  if (dll == nullptr) return 3;
  auto fetch = reinterpret_cast<Fetch>(reinterpret_cast<void*>(GetProcAddress(dll, "update_fetch")));
  if (fetch == nullptr) return 4;
  Options o{};
  o.size = sizeof o;
  o.channel = argv[5];
  Result r{};
  r.size = sizeof r;
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const DWORD code = fetch(argv[2], argv[3], argv[4], &o, &r);
  QueryPerformanceCounter(&end);
  const double ms =
      static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
  std::printf("code %lu ms %.1f fetched %llu bytes %llu kept %llu\n", static_cast<unsigned long>(code), ms,
              static_cast<unsigned long long>(r.files_fetched), static_cast<unsigned long long>(r.bytes_fetched),
              static_cast<unsigned long long>(r.files_kept));
  std::fflush(stdout);
  return code == 0 ? 0 : 1;
}
