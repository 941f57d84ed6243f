// The kit's Windows calls on real Windows: each is the call of the same
// name with the arguments the kit never varies filled in.
//
// client/platform.h comes first so that <windows.h>'s macros of the same
// names take over from here on (as in update/platform_win32.cpp).
#include "client/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#include <restartmanager.h>

#include <cstddef>

static_assert(sizeof(win::STARTUPINFOEXW) == sizeof(::STARTUPINFOEXW));
static_assert(offsetof(win::STARTUPINFOEXW, lpAttributeList) == offsetof(::STARTUPINFOEXW, lpAttributeList));
static_assert(sizeof(win::ULONG_PTR) == sizeof(::ULONG_PTR));
static_assert(sizeof(win::RM_PROCESS_INFO) == sizeof(::RM_PROCESS_INFO));
static_assert(offsetof(win::RM_PROCESS_INFO, bRestartable) == offsetof(::RM_PROCESS_INFO, bRestartable));

namespace {

// Both character types are 16 bits wide on Windows, so this changes the pointer's type only:
// nothing is copied, and the result lives as long as the text.
const WCHAR* wide(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }
WCHAR* wide(char16_t* text) { return reinterpret_cast<WCHAR*>(text); }

// The Restart Manager's functions, looked up once in rstrtmgr.dll from the
// system directory (never from the application's); null where missing.
struct RestartManager {
  HMODULE module = nullptr;
  decltype(&::RmStartSession) start = nullptr;
  decltype(&::RmRegisterResources) register_resources = nullptr;
  decltype(&::RmGetList) get_list = nullptr;
  decltype(&::RmEndSession) end = nullptr;
};

template <class F>
F procedure(HMODULE module, const char* name) {
  return module == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const RestartManager& restart_manager() {
  static const RestartManager rm = [] {
    RestartManager r;
    r.module = ::LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    r.start = procedure<decltype(r.start)>(r.module, "RmStartSession");
    r.register_resources = procedure<decltype(r.register_resources)>(r.module, "RmRegisterResources");
    r.get_list = procedure<decltype(r.get_list)>(r.module, "RmGetList");
    r.end = procedure<decltype(r.end)>(r.module, "RmEndSession");
    return r;
  }();
  return rm;
}

win::DWORD missing(const RestartManager& rm) { return rm.module == nullptr ? ERROR_MOD_NOT_FOUND : ERROR_PROC_NOT_FOUND; }

}  // namespace

namespace win {

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read) {
  // Without an OVERLAPPED the transfer uses the handle's own file position, and the system then
  // requires a non-null count pointer.
  return ::ReadFile(file, buffer, size, reinterpret_cast<::DWORD*>(read), nullptr);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written) {
  return ::WriteFile(file, buffer, size, reinterpret_cast<::DWORD*>(written), nullptr);
}

BOOL FlushFileBuffers(HANDLE file) { return ::FlushFileBuffers(file); }

BOOL DeleteFileW(const char16_t* path) { return ::DeleteFileW(wide(path)); }

// The new name comes first; both parameters have the same type, so swapped arguments would still
// compile.
BOOL CreateHardLinkW(const char16_t* new_name, const char16_t* existing) {
  return ::CreateHardLinkW(wide(new_name), wide(existing), nullptr);
}

BOOL CreateDirectoryW(const char16_t* path) { return ::CreateDirectoryW(wide(path), nullptr); }

BOOL CreateProcessW(const char16_t* application, char16_t* command_line, BOOL inherit_handles, DWORD creation_flags,
                    const char16_t* current_directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  return ::CreateProcessW(wide(application), wide(command_line), nullptr, nullptr, inherit_handles, creation_flags,
                          nullptr, wide(current_directory), reinterpret_cast<::STARTUPINFOW*>(startup),
                          reinterpret_cast<::PROCESS_INFORMATION*>(info));
}

BOOL InitializeProcThreadAttributeList(void* list, DWORD count, std::size_t* size) {
  ::SIZE_T s = *size;
  // The size is copied back whatever the outcome: the usual first call, with a null list, fails on
  // purpose and delivers the bytes needed. As *size is read first, it must be initialised even
  // then.
  const BOOL ok = ::InitializeProcThreadAttributeList(static_cast<::LPPROC_THREAD_ATTRIBUTE_LIST>(list), count, 0, &s);
  *size = s;
  return ok;
}

BOOL UpdateProcThreadAttribute(void* list, ULONG_PTR attribute, const void* value, std::size_t size) {
  // The list keeps the pointer and not the value, so what it points to must live until the list is
  // deleted.
  return ::UpdateProcThreadAttribute(static_cast<::LPPROC_THREAD_ATTRIBUTE_LIST>(list), 0, attribute,
                                     const_cast<void*>(value), size, nullptr, nullptr);
}

void DeleteProcThreadAttributeList(void* list) {
  ::DeleteProcThreadAttributeList(static_cast<::LPPROC_THREAD_ATTRIBUTE_LIST>(list));
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* status) {
  return ::GetExitCodeProcess(process, reinterpret_cast<::DWORD*>(status));
}

ULONGLONG GetTickCount64() { return ::GetTickCount64(); }

DWORD GetTempPathW(DWORD size, char16_t* buffer) { return ::GetTempPathW(size, wide(buffer)); }

DWORD RmStartSession(DWORD* session, char16_t* key) {
  const RestartManager& rm = restart_manager();
  if (rm.start == nullptr) return missing(rm);
  // The system writes the session key into the caller's buffer, which needs room for 33
  // characters: 32 and the terminator.
  return rm.start(reinterpret_cast<::DWORD*>(session), 0, wide(key));
}

DWORD RmRegisterResources(DWORD session, UINT count, const char16_t* const* files) {
  const RestartManager& rm = restart_manager();
  if (rm.register_resources == nullptr) return missing(rm);
  // Only files are registered; the zero counts and null arrays leave out processes and services.
  return rm.register_resources(session, count, reinterpret_cast<LPCWSTR*>(const_cast<const char16_t**>(files)), 0,
                               nullptr, 0, nullptr);
}

// On entry count is the capacity of processes, on return the number filled in. If the array is too
// small the result is ERROR_MORE_DATA and needed holds the number required, which can have changed
// again by the next call.
DWORD RmGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* processes, DWORD* reasons) {
  const RestartManager& rm = restart_manager();
  if (rm.get_list == nullptr) return missing(rm);
  return rm.get_list(session, needed, count, reinterpret_cast<::RM_PROCESS_INFO*>(processes),
                     reinterpret_cast<::DWORD*>(reasons));
}

DWORD RmEndSession(DWORD session) {
  const RestartManager& rm = restart_manager();
  if (rm.end == nullptr) return missing(rm);
  return rm.end(session);
}

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const char16_t* id) {
  return ::BCryptOpenAlgorithmProvider(algorithm, wide(id), nullptr, 0);
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm) {
  return ::BCryptCloseAlgorithmProvider(algorithm, 0);
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash) {
  return ::BCryptCreateHash(algorithm, hash, nullptr, 0, nullptr, 0, 0);
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const std::uint8_t* data, ULONG size) {
  return ::BCryptHashData(hash, const_cast<PUCHAR>(data), size, 0);
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, std::uint8_t* digest, ULONG size) {
  return ::BCryptFinishHash(hash, digest, size, 0);
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) { return ::BCryptDestroyHash(hash); }

NTSTATUS BCryptGenRandom(std::uint8_t* buffer, ULONG size, ULONG flags) {
  return ::BCryptGenRandom(nullptr, buffer, size, flags);
}

}  // namespace win
