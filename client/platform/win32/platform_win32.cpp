// The kit's Windows calls on real Windows: each is the call of the same
// name with the arguments the kit never varies filled in.
//
// client/platform/platform.h comes first so that <windows.h>'s macros of the same
// names take over from here on (as in core/platform_win32.cpp).
#include "client/platform/platform.h"

#include "core/platform_checks_win32.h"

// Every constant of client/platform/platform.h that the SDK defines, kept
// before <windows.h> and compared after it (core/platform_checks_win32.h).
#define UPDATE_KIT_CONSTANTS(X)           \
  X(ERROR_INVALID_FUNCTION)               \
  X(ERROR_NOT_ENOUGH_MEMORY)              \
  X(ERROR_INVALID_DATA)                   \
  X(ERROR_WRITE_FAULT)                    \
  X(ERROR_HANDLE_EOF)                     \
  X(ERROR_NOT_SUPPORTED)                  \
  X(ERROR_BROKEN_PIPE)                    \
  X(ERROR_FILE_EXISTS)                    \
  X(ERROR_INVALID_NAME)                   \
  X(ERROR_MOD_NOT_FOUND)                  \
  X(ERROR_PROC_NOT_FOUND)                 \
  X(ERROR_BAD_ARGUMENTS)                  \
  X(ERROR_BAD_PATHNAME)                   \
  X(ERROR_DISK_FULL)                      \
  X(ERROR_BUSY)                           \
  X(ERROR_ALREADY_EXISTS)                 \
  X(ERROR_BAD_EXE_FORMAT)                 \
  X(ERROR_FILENAME_EXCED_RANGE)           \
  X(ERROR_BAD_FILE_TYPE)                  \
  X(ERROR_MORE_DATA)                      \
  X(ERROR_DIRECTORY)                      \
  X(ERROR_CANCELLED)                      \
  X(ERROR_NOT_FOUND)                      \
  X(ERROR_INVALID_WINDOW_HANDLE)          \
  X(ERROR_OPERATION_ABORTED)              \
  X(ERROR_NO_UNICODE_TRANSLATION)         \
  X(ERROR_TOO_MANY_LINKS)                 \
  X(ERROR_REVISION_MISMATCH)              \
  X(ERROR_TIMEOUT)                        \
  X(ERROR_NO_MORE_ITEMS)                  \
  X(ERROR_SUCCESS_RESTART_REQUIRED)       \
  X(SYNCHRONIZE)                          \
  X(EVENT_MODIFY_STATE)                   \
  X(GENERIC_READ)                         \
  X(FILE_APPEND_DATA)                     \
  X(DELETE)                               \
  X(CREATE_NEW)                           \
  X(OPEN_ALWAYS)                          \
  X(FILE_ATTRIBUTE_NORMAL)                \
  X(FILE_FLAG_SEQUENTIAL_SCAN)            \
  X(FILE_TYPE_DISK)                       \
  X(FILE_BEGIN)                           \
  X(FILE_END)                             \
  X(MOVEFILE_WRITE_THROUGH)               \
  X(CREATE_NO_WINDOW)                     \
  X(DETACHED_PROCESS)                     \
  X(CREATE_BREAKAWAY_FROM_JOB)            \
  X(CREATE_SUSPENDED)                     \
  X(EXTENDED_STARTUPINFO_PRESENT)         \
  X(PROC_THREAD_ATTRIBUTE_HANDLE_LIST)    \
  X(WAIT_TIMEOUT)                         \
  X(STILL_ACTIVE)                         \
  X(CCH_RM_SESSION_KEY)                   \
  X(CCH_RM_MAX_APP_NAME)                  \
  X(CCH_RM_MAX_SVC_NAME)                  \
  X(BCRYPT_USE_SYSTEM_PREFERRED_RNG)      \
  X(BCRYPT_ECDSA_PUBLIC_P256_MAGIC)       \
  X(BCRYPT_ECDSA_PRIVATE_P256_MAGIC)      \
  X(JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) \
  X(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)   \
  X(WM_APP)                               \
  X(LOAD_LIBRARY_SEARCH_SYSTEM32)         \
  X(TOKEN_QUERY)
// Those that MinGW-w64's headers lack, with the values of the Windows SDK's
// winerror.h as Microsoft documents them (System Error Codes).
#define UPDATE_KIT_DOCUMENTED(X)           \
  X(ERROR_DIRECTORY_NOT_SUPPORTED, 336)    \
  X(ERROR_PROCESS_IN_JOB, 760)             \
  X(ERROR_REPARSE_POINT_ENCOUNTERED, 4395) \
  X(STATUS_INVALID_SIGNATURE, static_cast<LONG>(0xC000A000))
UPDATE_KIT_CONSTANTS(UPDATE_KEEP)
UPDATE_KIT_DOCUMENTED(UPDATE_KEEP)
UPDATE_KEEP(BCRYPT_SHA256_ALGORITHM)
UPDATE_KEEP(BCRYPT_ECDSA_P256_ALGORITHM)
UPDATE_KEEP(BCRYPT_ECCPUBLIC_BLOB)
UPDATE_KEEP(BCRYPT_ECCPRIVATE_BLOB)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#include <restartmanager.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

// ---------------------------------------------------------------------------
// The header against the SDK: its constants, types and structs.

UPDATE_KIT_CONSTANTS(UPDATE_SAME_VALUE)
UPDATE_KIT_DOCUMENTED(UPDATE_DOCUMENTED_VALUE)
// A wide string in the SDK, compared unit by unit.
static_assert(std::ranges::equal(std::u16string_view(our_BCRYPT_SHA256_ALGORITHM),
                                 std::wstring_view(BCRYPT_SHA256_ALGORITHM)),
              "win::BCRYPT_SHA256_ALGORITHM differs from the Windows SDK's");
static_assert(std::ranges::equal(std::u16string_view(our_BCRYPT_ECDSA_P256_ALGORITHM),
                                 std::wstring_view(BCRYPT_ECDSA_P256_ALGORITHM)),
              "win::BCRYPT_ECDSA_P256_ALGORITHM differs from the Windows SDK's");
static_assert(std::ranges::equal(std::u16string_view(our_BCRYPT_ECCPUBLIC_BLOB),
                                 std::wstring_view(BCRYPT_ECCPUBLIC_BLOB)),
              "win::BCRYPT_ECCPUBLIC_BLOB differs from the Windows SDK's");
static_assert(std::ranges::equal(std::u16string_view(our_BCRYPT_ECCPRIVATE_BLOB),
                                 std::wstring_view(BCRYPT_ECCPRIVATE_BLOB)),
              "win::BCRYPT_ECCPRIVATE_BLOB differs from the Windows SDK's");

UPDATE_SAME_TYPE(ULONG_PTR);
UPDATE_SAME_TYPE(ULONGLONG);
UPDATE_SAME_TYPE(BCRYPT_ALG_HANDLE);
UPDATE_SAME_TYPE(BCRYPT_HASH_HANDLE);
UPDATE_SAME_TYPE(BCRYPT_KEY_HANDLE);
UPDATE_SAME_TYPE(HWND);

UPDATE_SAME_LAYOUT(RM_UNIQUE_PROCESS);
UPDATE_SAME_FIELD(RM_UNIQUE_PROCESS, dwProcessId);
UPDATE_SAME_FIELD(RM_UNIQUE_PROCESS, ProcessStartTime);

UPDATE_SAME_LAYOUT(RM_PROCESS_INFO);
UPDATE_SAME_FIELD(RM_PROCESS_INFO, Process);
UPDATE_SAME_FIELD(RM_PROCESS_INFO, strAppName);
UPDATE_SAME_FIELD(RM_PROCESS_INFO, strServiceShortName);
UPDATE_SAME_FIELD(RM_PROCESS_INFO, ApplicationType);
UPDATE_SAME_FIELD(RM_PROCESS_INFO, AppStatus);
UPDATE_SAME_FIELD(RM_PROCESS_INFO, TSSessionId);
UPDATE_SAME_FIELD(RM_PROCESS_INFO, bRestartable);

UPDATE_SAME_LAYOUT(PROCESS_BASIC_INFORMATION);
UPDATE_SAME_FIELD(PROCESS_BASIC_INFORMATION, ExitStatus);
UPDATE_SAME_FIELD(PROCESS_BASIC_INFORMATION, PebBaseAddress);
UPDATE_SAME_FIELD(PROCESS_BASIC_INFORMATION, AffinityMask);
UPDATE_SAME_FIELD(PROCESS_BASIC_INFORMATION, BasePriority);
UPDATE_SAME_FIELD(PROCESS_BASIC_INFORMATION, UniqueProcessId);
UPDATE_SAME_FIELD(PROCESS_BASIC_INFORMATION, InheritedFromUniqueProcessId);

UPDATE_SAME_ENUMERATOR(TokenUser);
UPDATE_SAME_LAYOUT(SID_AND_ATTRIBUTES);
UPDATE_SAME_FIELD(SID_AND_ATTRIBUTES, Sid);
UPDATE_SAME_FIELD(SID_AND_ATTRIBUTES, Attributes);
UPDATE_SAME_LAYOUT(TOKEN_USER);
UPDATE_SAME_FIELD(TOKEN_USER, User);

UPDATE_SAME_LAYOUT(BCRYPT_ECCKEY_BLOB);
UPDATE_SAME_FIELD(BCRYPT_ECCKEY_BLOB, dwMagic);
UPDATE_SAME_FIELD(BCRYPT_ECCKEY_BLOB, cbKey);

UPDATE_SAME_LAYOUT(STARTUPINFOEXW);
UPDATE_SAME_FIELD(STARTUPINFOEXW, StartupInfo);
UPDATE_SAME_FIELD(STARTUPINFOEXW, lpAttributeList);

namespace {

const WCHAR* wide(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }
WCHAR* wide(char16_t* text) { return reinterpret_cast<WCHAR*>(text); }

// A DLL of the system's that is not one of its known DLLs, loaded from the
// system directory only: never from the program's directory, the current
// directory or the PATH, where another process of the user could have put
// one of the same name. Loaded once and kept.
class SystemLibrary {
 public:
  explicit SystemLibrary(const wchar_t* name)
      : module_(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
  bool loaded() const { return module_ != nullptr; }
  // The function of that name, or null.
  template <class F>
  F get(const char* name) const {
    return module_ == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

// The Restart Manager's functions; null where missing.
struct RestartManager {
  SystemLibrary library{L"rstrtmgr.dll"};
  decltype(&::RmStartSession) start = library.get<decltype(start)>("RmStartSession");
  decltype(&::RmRegisterResources) register_resources =
      library.get<decltype(register_resources)>("RmRegisterResources");
  decltype(&::RmGetList) get_list = library.get<decltype(get_list)>("RmGetList");
  decltype(&::RmEndSession) end = library.get<decltype(end)>("RmEndSession");
};

const RestartManager& restart_manager() {
  static const RestartManager rm;
  return rm;
}

win::DWORD missing(const RestartManager& rm) {
  return rm.library.loaded() ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND;
}

// bcrypt.dll's functions; null where missing.
struct Bcrypt {
  SystemLibrary library{L"bcrypt.dll"};
  decltype(&::BCryptOpenAlgorithmProvider) open_algorithm =
      library.get<decltype(open_algorithm)>("BCryptOpenAlgorithmProvider");
  decltype(&::BCryptCloseAlgorithmProvider) close_algorithm =
      library.get<decltype(close_algorithm)>("BCryptCloseAlgorithmProvider");
  decltype(&::BCryptCreateHash) create_hash = library.get<decltype(create_hash)>("BCryptCreateHash");
  decltype(&::BCryptHashData) hash_data = library.get<decltype(hash_data)>("BCryptHashData");
  decltype(&::BCryptFinishHash) finish_hash = library.get<decltype(finish_hash)>("BCryptFinishHash");
  decltype(&::BCryptDestroyHash) destroy_hash = library.get<decltype(destroy_hash)>("BCryptDestroyHash");
  decltype(&::BCryptGenRandom) gen_random = library.get<decltype(gen_random)>("BCryptGenRandom");
  decltype(&::BCryptGenerateKeyPair) generate_key_pair =
      library.get<decltype(generate_key_pair)>("BCryptGenerateKeyPair");
  decltype(&::BCryptFinalizeKeyPair) finalize_key_pair =
      library.get<decltype(finalize_key_pair)>("BCryptFinalizeKeyPair");
  decltype(&::BCryptImportKeyPair) import_key_pair = library.get<decltype(import_key_pair)>("BCryptImportKeyPair");
  decltype(&::BCryptExportKey) export_key = library.get<decltype(export_key)>("BCryptExportKey");
  decltype(&::BCryptSignHash) sign_hash = library.get<decltype(sign_hash)>("BCryptSignHash");
  decltype(&::BCryptVerifySignature) verify_signature =
      library.get<decltype(verify_signature)>("BCryptVerifySignature");
  decltype(&::BCryptDestroyKey) destroy_key = library.get<decltype(destroy_key)>("BCryptDestroyKey");
};

// advapi32.dll's functions of the kit; null where missing.
struct Advapi {
  SystemLibrary library{L"advapi32.dll"};
  decltype(&::OpenProcessToken) open_process_token = library.get<decltype(open_process_token)>("OpenProcessToken");
  decltype(&::GetTokenInformation) get_token_information =
      library.get<decltype(get_token_information)>("GetTokenInformation");
  decltype(&::ConvertSidToStringSidW) convert_sid = library.get<decltype(convert_sid)>("ConvertSidToStringSidW");
  decltype(&::ConvertStringSecurityDescriptorToSecurityDescriptorW) convert_sddl =
      library.get<decltype(convert_sddl)>("ConvertStringSecurityDescriptorToSecurityDescriptorW");
};

const Advapi& advapi() {
  static const Advapi a;
  return a;
}

// The failure of a call into an advapi32.dll that could not be loaded, or
// that lacks the function.
BOOL missing(const Advapi& a) {
  ::SetLastError(a.library.loaded() ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
  return FALSE;
}

const Bcrypt& bcrypt() {
  static const Bcrypt b;
  return b;
}

// The status of a call into a bcrypt.dll that could not be loaded, or that
// lacks the function.
win::NTSTATUS missing(const Bcrypt& b) {
  return static_cast<win::NTSTATUS>(b.library.loaded() ? STATUS_ENTRYPOINT_NOT_FOUND : STATUS_DLL_NOT_FOUND);
}

// The few calls of user32.dll that the kit makes for its host (it is a known
// DLL, so the system directory is where any load takes it from); null where
// missing.
struct User32 {
  SystemLibrary library{L"user32.dll"};
  decltype(&::AllowSetForegroundWindow) allow_foreground =
      library.get<decltype(allow_foreground)>("AllowSetForegroundWindow");
  decltype(&::SetForegroundWindow) set_foreground = library.get<decltype(set_foreground)>("SetForegroundWindow");
  decltype(&::GetWindowThreadProcessId) window_process =
      library.get<decltype(window_process)>("GetWindowThreadProcessId");
  decltype(&::PostMessageW) post = library.get<decltype(post)>("PostMessageW");
};

const User32& user32() {
  static const User32 u;
  return u;
}

win::BOOL user32_missing() {
  ::SetLastError(user32().library.loaded() ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
  return FALSE;
}

::HWND window_of(win::HWND window) { return reinterpret_cast<::HWND>(window); }

}  // namespace

namespace win {

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read) {
  return ::ReadFile(file, buffer, size, reinterpret_cast<::DWORD*>(read), nullptr);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written) {
  return ::WriteFile(file, buffer, size, reinterpret_cast<::DWORD*>(written), nullptr);
}

BOOL FlushFileBuffers(HANDLE file) { return ::FlushFileBuffers(file); }

BOOL DeleteFileW(const char16_t* path) { return ::DeleteFileW(wide(path)); }

DWORD GetFileType(HANDLE file) { return ::GetFileType(file); }

HANDLE ReOpenFile(HANDLE file, DWORD access, DWORD share, DWORD flags) {
  return ::ReOpenFile(file, access, share, flags);
}

BOOL SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t* position, DWORD method) {
  LARGE_INTEGER to{};
  to.QuadPart = distance;
  LARGE_INTEGER now{};
  const BOOL ok = ::SetFilePointerEx(file, to, &now, method);
  if (ok && position != nullptr) *position = now.QuadPart;
  return ok;
}

BOOL CreateHardLinkW(const char16_t* new_name, const char16_t* existing) {
  return ::CreateHardLinkW(wide(new_name), wide(existing), nullptr);
}

BOOL CreateDirectoryW(const char16_t* path) { return ::CreateDirectoryW(wide(path), nullptr); }

HANDLE FindFirstFileExW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  return ::FindFirstFileExW(wide(pattern), FindExInfoBasic, reinterpret_cast<::WIN32_FIND_DATAW*>(data),
                            FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
}

BOOL IsProcessInJob(HANDLE process, BOOL* result) { return ::IsProcessInJob(process, nullptr, result); }

HANDLE CreateJobObjectW() { return ::CreateJobObjectW(nullptr, nullptr); }

BOOL SetInformationJobObject(HANDLE job, DWORD limit_flags) {
  ::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = limit_flags;
  return ::SetInformationJobObject(job, ::JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) { return ::AssignProcessToJobObject(job, process); }

DWORD ResumeThread(HANDLE thread) { return ::ResumeThread(thread); }

HANDLE CreateThread(DWORD (*start)(void*), void* parameter) {
  // The x64 calling convention is one: the routine's type differs by name only.
  return ::CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(start)), parameter,
                        0, nullptr);
}

BOOL InitializeProcThreadAttributeList(void* list, DWORD count, std::size_t* size) {
  ::SIZE_T s = *size;
  const BOOL ok = ::InitializeProcThreadAttributeList(static_cast<::LPPROC_THREAD_ATTRIBUTE_LIST>(list), count, 0, &s);
  *size = s;
  return ok;
}

BOOL UpdateProcThreadAttribute(void* list, ULONG_PTR attribute, const void* value, std::size_t size) {
  return ::UpdateProcThreadAttribute(static_cast<::LPPROC_THREAD_ATTRIBUTE_LIST>(list), 0, attribute,
                                     const_cast<void*>(value), size, nullptr, nullptr);
}

void DeleteProcThreadAttributeList(void* list) {
  ::DeleteProcThreadAttributeList(static_cast<::LPPROC_THREAD_ATTRIBUTE_LIST>(list));
}

HANDLE CreateEventW(const char16_t* name) { return ::CreateEventW(nullptr, TRUE, FALSE, wide(name)); }

HANDLE OpenEventW(DWORD access, const char16_t* name) { return ::OpenEventW(access, FALSE, wide(name)); }

BOOL SetEvent(HANDLE event) { return ::SetEvent(event); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, DWORD milliseconds) {
  return ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
}

HANDLE OpenProcess(DWORD access, DWORD process_id) { return ::OpenProcess(access, FALSE, process_id); }

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESS_BASIC_INFORMATION* info) {
  return ::NtQueryInformationProcess(process, ::ProcessBasicInformation, info, sizeof *info, nullptr);
}

BOOL CompareObjectHandles(HANDLE first, HANDLE second) {
  // kernelbase.dll is in every process already: no search for it.
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const Compare compare = [] {
    const ::HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
    return kernelbase == nullptr ? nullptr
                                 : reinterpret_cast<Compare>(
                                       reinterpret_cast<void*>(::GetProcAddress(kernelbase, "CompareObjectHandles")));
  }();
  if (compare == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return compare(first, second);
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* status) {
  return ::GetExitCodeProcess(process, reinterpret_cast<::DWORD*>(status));
}

// Another process only: the kit never ends the process it runs in.
BOOL TerminateProcess(HANDLE process, UINT status) {
  if (process == ::GetCurrentProcess() || ::GetProcessId(process) == ::GetCurrentProcessId()) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return ::TerminateProcess(process, status);
}

ULONGLONG GetTickCount64() { return ::GetTickCount64(); }

BOOL AllowSetForegroundWindow(DWORD process_id) {
  const User32& u = user32();
  return u.allow_foreground == nullptr ? user32_missing() : u.allow_foreground(process_id);
}

BOOL SetForegroundWindow(HWND window) {
  const User32& u = user32();
  return u.set_foreground == nullptr ? user32_missing() : u.set_foreground(window_of(window));
}

DWORD GetWindowThreadProcessId(HWND window) {
  const User32& u = user32();
  if (u.window_process == nullptr) return static_cast<DWORD>(user32_missing());
  ::DWORD process = 0;
  return u.window_process(window_of(window), &process) == 0 ? 0 : process;
}

BOOL PostMessageW(HWND window, UINT message, ULONG_PTR wparam, std::intptr_t lparam) {
  const User32& u = user32();
  return u.post == nullptr ? user32_missing() : u.post(window_of(window), message, wparam, lparam);
}

DWORD RmStartSession(DWORD* session, char16_t* key) {
  const RestartManager& rm = restart_manager();
  if (rm.start == nullptr) return missing(rm);
  return rm.start(reinterpret_cast<::DWORD*>(session), 0, wide(key));
}

DWORD RmRegisterResources(DWORD session, UINT count, const char16_t* const* files) {
  const RestartManager& rm = restart_manager();
  if (rm.register_resources == nullptr) return missing(rm);
  return rm.register_resources(session, count, reinterpret_cast<LPCWSTR*>(const_cast<const char16_t**>(files)), 0,
                               nullptr, 0, nullptr);
}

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
  const Bcrypt& b = bcrypt();
  if (b.open_algorithm == nullptr) return missing(b);
  return b.open_algorithm(algorithm, wide(id), nullptr, 0);
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm) {
  const Bcrypt& b = bcrypt();
  if (b.close_algorithm == nullptr) return missing(b);
  return b.close_algorithm(algorithm, 0);
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash) {
  const Bcrypt& b = bcrypt();
  if (b.create_hash == nullptr) return missing(b);
  return b.create_hash(algorithm, hash, nullptr, 0, nullptr, 0, 0);
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const std::uint8_t* data, ULONG size) {
  const Bcrypt& b = bcrypt();
  if (b.hash_data == nullptr) return missing(b);
  return b.hash_data(hash, const_cast<PUCHAR>(data), size, 0);
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, std::uint8_t* digest, ULONG size) {
  const Bcrypt& b = bcrypt();
  if (b.finish_hash == nullptr) return missing(b);
  return b.finish_hash(hash, digest, size, 0);
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  const Bcrypt& b = bcrypt();
  if (b.destroy_hash == nullptr) return missing(b);
  return b.destroy_hash(hash);
}

NTSTATUS BCryptGenRandom(std::uint8_t* buffer, ULONG size, ULONG flags) {
  const Bcrypt& b = bcrypt();
  if (b.gen_random == nullptr) return missing(b);
  return b.gen_random(nullptr, buffer, size, flags);
}

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  const Advapi& a = advapi();
  if (a.open_process_token == nullptr) return missing(a);
  return a.open_process_token(process, access, token);
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD size, DWORD* needed) {
  const Advapi& a = advapi();
  if (a.get_token_information == nullptr) return missing(a);
  ::DWORD got = 0;
  const BOOL ok = a.get_token_information(token, static_cast<::TOKEN_INFORMATION_CLASS>(cls), info, size, &got);
  *needed = got;
  return ok;
}

BOOL ConvertSidToStringSidW(void* sid, char16_t** text) {
  const Advapi& a = advapi();
  if (a.convert_sid == nullptr) return missing(a);
  LPWSTR wide_text = nullptr;
  const BOOL ok = a.convert_sid(sid, &wide_text);
  *text = reinterpret_cast<char16_t*>(wide_text);
  return ok;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t* sddl, void** descriptor) {
  const Advapi& a = advapi();
  if (a.convert_sddl == nullptr) return missing(a);
  PSECURITY_DESCRIPTOR sd = nullptr;
  const BOOL ok = a.convert_sddl(wide(sddl), SDDL_REVISION_1, &sd, nullptr);
  *descriptor = sd;
  return ok;
}

void* LocalFree(void* memory) { return ::LocalFree(memory); }

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   void* security_descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security_descriptor, FALSE};
  return ::CreateFileW(wide(path), access, share, &attributes, disposition, flags, nullptr);
}

NTSTATUS BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, ULONG length) {
  const Bcrypt& b = bcrypt();
  if (b.generate_key_pair == nullptr) return missing(b);
  return b.generate_key_pair(algorithm, key, length, 0);
}

NTSTATUS BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE key) {
  const Bcrypt& b = bcrypt();
  if (b.finalize_key_pair == nullptr) return missing(b);
  return b.finalize_key_pair(key, 0);
}

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE algorithm, const char16_t* blob_type, BCRYPT_KEY_HANDLE* key,
                             const std::uint8_t* input, ULONG size) {
  const Bcrypt& b = bcrypt();
  if (b.import_key_pair == nullptr) return missing(b);
  return b.import_key_pair(algorithm, nullptr, wide(blob_type), key, const_cast<PUCHAR>(input), size, 0);
}

NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE key, const char16_t* blob_type, std::uint8_t* output, ULONG size,
                         ULONG* result) {
  const Bcrypt& b = bcrypt();
  if (b.export_key == nullptr) return missing(b);
  ::ULONG got = 0;
  const NTSTATUS s = b.export_key(key, nullptr, wide(blob_type), output, size, &got, 0);
  *result = got;
  return s;
}

NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE key, const std::uint8_t* hash, ULONG hash_size, std::uint8_t* output,
                        ULONG size, ULONG* result) {
  const Bcrypt& b = bcrypt();
  if (b.sign_hash == nullptr) return missing(b);
  ::ULONG got = 0;
  const NTSTATUS s = b.sign_hash(key, nullptr, const_cast<PUCHAR>(hash), hash_size, output, size, &got, 0);
  *result = got;
  return s;
}

NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE key, const std::uint8_t* hash, ULONG hash_size,
                               const std::uint8_t* signature, ULONG size) {
  const Bcrypt& b = bcrypt();
  if (b.verify_signature == nullptr) return missing(b);
  return b.verify_signature(key, nullptr, const_cast<PUCHAR>(hash), hash_size, const_cast<PUCHAR>(signature), size, 0);
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
  const Bcrypt& b = bcrypt();
  if (b.destroy_key == nullptr) return missing(b);
  return b.destroy_key(key);
}

BOOL SetDefaultDllDirectories(DWORD flags) { return ::SetDefaultDllDirectories(flags); }

}  // namespace win
