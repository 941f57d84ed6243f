// planted_bcrypt.dll: what another process of the user would drop as
// bcrypt.dll where a program might look for it (beside the program, in its
// current directory, in the temporary directory), for the tests that show
// it is never loaded.
//
// When loaded it appends one line to the file that PLANTED_DLL_RECORD names:
// "{its own path}|{the program's path}". It offers the functions of
// bcrypt.dll that a program of the kit could import, so that the loader
// would take it in place of the system's: random numbers from the
// performance counter, and a hash that is refused.
#define WIN32_LEAN_AND_MEAN  // no <bcrypt.h> of the system's
#include <windows.h>

#include <cstdint>
#include <string>

namespace {

constexpr LONG kNotSupported = static_cast<LONG>(0xC00000BB);

std::wstring module_path(HMODULE module) {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::string utf8(const std::wstring& text) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void record(HMODULE self) {
  wchar_t name[32768];
  const DWORD n = GetEnvironmentVariableW(L"PLANTED_DLL_RECORD", name, 32768);
  if (n == 0 || n >= 32768) return;
  HANDLE file = CreateFileW(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string line = utf8(module_path(self)) + "|" + utf8(module_path(nullptr)) + "\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

std::uint64_t mixed(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) record(self);
  return TRUE;
}

__declspec(dllexport) LONG WINAPI BCryptOpenAlgorithmProvider(void**, const wchar_t*, const wchar_t*, ULONG) {
  return kNotSupported;
}
__declspec(dllexport) LONG WINAPI BCryptCloseAlgorithmProvider(void*, ULONG) { return 0; }
__declspec(dllexport) LONG WINAPI BCryptCreateHash(void*, void**, unsigned char*, ULONG, unsigned char*, ULONG, ULONG) {
  return kNotSupported;
}
__declspec(dllexport) LONG WINAPI BCryptHashData(void*, unsigned char*, ULONG, ULONG) { return kNotSupported; }
__declspec(dllexport) LONG WINAPI BCryptFinishHash(void*, unsigned char*, ULONG, ULONG) { return kNotSupported; }
__declspec(dllexport) LONG WINAPI BCryptDestroyHash(void*) { return 0; }
__declspec(dllexport) LONG WINAPI BCryptGenRandom(void*, unsigned char* buffer, ULONG size, ULONG) {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  std::uint64_t state = static_cast<std::uint64_t>(now.QuadPart) ^ (std::uint64_t{GetCurrentProcessId()} << 32);
  for (ULONG i = 0; i < size; ++i) {
    if (i % 8 == 0) state = mixed(state);
    buffer[i] = static_cast<unsigned char>(state >> (8 * (i % 8)));
  }
  return 0;
}

}  // extern "C"
