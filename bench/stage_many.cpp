// Staging many small files through the kit against copying them.
//
//   stage_many.exe KIT_DLL WORK_DIR FILES ROUNDS [--mark]
//
// WORK_DIR\src holds FILES source files of 4 KiB; each round makes two
// install directories of FILES targets in 20 directories and stages every
// source beside its target: once through update_stage_file (no digest) of
// KIT_DLL, once by CopyFileW to the staged name, then the copy opened for
// writing and flushed (FlushFileBuffers), the two in alternating order.
// Prints "round N kit MS copy MS" per round, then "median kit MS copy MS
// ratio R (MIN-MAX)", R the median of the rounds' kit / copy. With --mark it
// creates the events mark-kit-begin, mark-kit-end, mark-copy-begin and
// mark-copy-end around each, for the wineserver's request log.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using StageFile = DWORD(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*, const unsigned char*);

constexpr int kDirs = 20;
constexpr std::size_t kBytes = 4096;

double now_ms() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

void mark(bool marking, const wchar_t* name) {
  if (!marking) return;
  if (HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name)) CloseHandle(event);
}

bool write_file(const std::wstring& path, char fill) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string bytes(kBytes, fill);
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

std::wstring relative(int i) { return L"d" + std::to_wstring(i % kDirs) + L"\\f" + std::to_wstring(i) + L".dat"; }
std::wstring staged(int i) { return L"d" + std::to_wstring(i % kDirs) + L"\\_new_f" + std::to_wstring(i) + L".dat"; }

bool make_install(const std::wstring& dir, int files) {
  if (!CreateDirectoryW(dir.c_str(), nullptr)) return false;
  for (int d = 0; d < kDirs; ++d) {
    if (!CreateDirectoryW((dir + L"\\d" + std::to_wstring(d)).c_str(), nullptr)) return false;
  }
  for (int i = 0; i < files; ++i) {
    if (!write_file(dir + L"\\" + relative(i), 'o')) return false;
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int fail(const char* what, DWORD code = GetLastError()) {
  std::fprintf(stderr, "stage_many: %s (code %lu)\n", what, code);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: stage_many KIT_DLL WORK_DIR FILES ROUNDS [--mark]\n");
    return 2;
  }
  HMODULE kit = LoadLibraryW(argv[1]);
  if (kit == nullptr) return fail("cannot load the kit");
  const auto stage = reinterpret_cast<StageFile>(reinterpret_cast<void*>(GetProcAddress(kit, "update_stage_file")));
  if (stage == nullptr) return fail("the kit lacks update_stage_file");
  const std::wstring work = argv[2];
  const int files = std::max(1, _wtoi(argv[3]));
  const int rounds = std::max(1, _wtoi(argv[4]));
  const bool marking = argc > 5 && std::wstring(argv[5]) == L"--mark";
  CreateDirectoryW(work.c_str(), nullptr);
  const std::wstring src = work + L"\\src";
  if (!CreateDirectoryW(src.c_str(), nullptr)) return fail("cannot make the sources");
  for (int i = 0; i < files; ++i) {
    if (!write_file(src + L"\\s" + std::to_wstring(i), 'n')) return fail("cannot write a source");
  }
  std::vector<double> kit_ms, copy_ms, ratios;
  for (int r = 0; r < rounds; ++r) {
    double k = 0, c = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool by_kit = (turn == 0) == (r % 2 == 0);
      const std::wstring dir = work + L"\\r" + std::to_wstring(r) + (by_kit ? L"-kit" : L"-copy");
      if (!make_install(dir, files)) return fail("cannot make the install");
      Sleep(200);
      mark(marking, by_kit ? L"mark-kit-begin" : L"mark-copy-begin");
      const double t0 = now_ms();
      for (int i = 0; i < files; ++i) {
        const std::wstring source = src + L"\\s" + std::to_wstring(i);
        if (by_kit) {
          if (const DWORD code = stage(dir.c_str(), relative(i).c_str(), source.c_str(), nullptr)) {
            return fail("update_stage_file failed", code);
          }
          continue;
        }
        const std::wstring to = dir + L"\\" + staged(i);
        if (!CopyFileW(source.c_str(), to.c_str(), FALSE)) return fail("CopyFileW failed");
        HANDLE copy = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (copy == INVALID_HANDLE_VALUE || !FlushFileBuffers(copy)) return fail("the flush failed");
        CloseHandle(copy);
      }
      (by_kit ? k : c) = now_ms() - t0;
      mark(marking, by_kit ? L"mark-kit-end" : L"mark-copy-end");
    }
    kit_ms.push_back(k);
    copy_ms.push_back(c);
    ratios.push_back(k / c);
    std::printf("round %d kit %.1f copy %.1f\n", r, k, c);
  }
  std::printf("median kit %.1f copy %.1f ratio %.2f (%.2f-%.2f)\n", median(kit_ms), median(copy_ms), median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
