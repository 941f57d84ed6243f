// The kit's own Windows calls, beyond those it shares with the updater.
//
// The same boundary as core/platform.h, whose calls the kit uses as well:
// each function is one Windows call under its Windows name, with the
// parameters the kit never varies left out. client/platform/win32/platform_win32.cpp
// implements them on Windows, the in-memory Windows of tests/host for the
// host tests; the former compares this header's constants, types and
// structs with the SDK's, as core/platform.h says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform.h"

namespace win {

using ULONG_PTR = std::uintptr_t;
using ULONGLONG = std::uint64_t;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;

// Error codes.
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_BAD_FILE_TYPE = 222;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_DIRECTORY_NOT_SUPPORTED = 336;
constexpr DWORD ERROR_PROCESS_IN_JOB = 760;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_TOO_MANY_LINKS = 1142;
constexpr DWORD ERROR_REVISION_MISMATCH = 1306;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_SUCCESS_RESTART_REQUIRED = 3011;
constexpr DWORD ERROR_REPARSE_POINT_ENCOUNTERED = 4395;

// CreateFileW.
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD FILE_APPEND_DATA = 0x4;
constexpr DWORD DELETE = 0x10000;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;

// GetFileType and SetFilePointerEx.
constexpr DWORD FILE_TYPE_DISK = 0x1;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_END = 2;

// MoveFileExW.
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// CreateProcessW.
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD DETACHED_PROCESS = 0x8;
constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
constexpr ULONG_PTR PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x20002;

// Waits and processes.
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD STILL_ACTIVE = 259;

// The Restart Manager (rstrtmgr.dll).
constexpr std::size_t CCH_RM_SESSION_KEY = 32;
constexpr std::size_t CCH_RM_MAX_APP_NAME = 255;
constexpr std::size_t CCH_RM_MAX_SVC_NAME = 63;

struct RM_UNIQUE_PROCESS {
  DWORD dwProcessId;
  FILETIME ProcessStartTime;
};

struct RM_PROCESS_INFO {
  RM_UNIQUE_PROCESS Process;
  char16_t strAppName[CCH_RM_MAX_APP_NAME + 1];
  char16_t strServiceShortName[CCH_RM_MAX_SVC_NAME + 1];
  int ApplicationType;
  ULONG AppStatus;
  DWORD TSSessionId;
  BOOL bRestartable;
};

// bcrypt.dll.
constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x2;
constexpr char16_t BCRYPT_SHA256_ALGORITHM[] = u"SHA256";
// ECDSA on the curve P-256, and its keys' blobs: a BCRYPT_ECCKEY_BLOB
// followed by x and y (public), and d (private), 32 bytes each, big-endian.
constexpr char16_t BCRYPT_ECDSA_P256_ALGORITHM[] = u"ECDSA_P256";
constexpr char16_t BCRYPT_ECCPUBLIC_BLOB[] = u"ECCPUBLICBLOB";
constexpr char16_t BCRYPT_ECCPRIVATE_BLOB[] = u"ECCPRIVATEBLOB";
constexpr ULONG BCRYPT_ECDSA_PUBLIC_P256_MAGIC = 0x31534345;
constexpr ULONG BCRYPT_ECDSA_PRIVATE_P256_MAGIC = 0x32534345;
// BCryptVerifySignature's status for a signature that does not verify.
constexpr NTSTATUS STATUS_INVALID_SIGNATURE = static_cast<NTSTATUS>(0xC000A000);

struct BCRYPT_ECCKEY_BLOB {
  ULONG dwMagic;
  ULONG cbKey;
};

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  void* lpAttributeList;
};

// Files. ReadFile and WriteFile synchronously at the file's position.
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFileW(const char16_t* path);
// FILE_TYPE_DISK for a file on disk (a device, a pipe or a console is
// another type); 0 (FILE_TYPE_UNKNOWN) with the last error on failure.
DWORD GetFileType(HANDLE file);
// A new handle to the file that `file` is open on (not looked up by name
// again), with a position of its own.
HANDLE ReOpenFile(HANDLE file, DWORD access, DWORD share, DWORD flags);
// Moves the file's position; `position` (may be null) receives the new one.
BOOL SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t* position, DWORD method);
// A second name for an existing file (no security attributes). A volume
// without hard links (FAT) refuses with ERROR_INVALID_FUNCTION or
// ERROR_NOT_SUPPORTED.
BOOL CreateHardLinkW(const char16_t* new_name, const char16_t* existing);
// A new directory with the default security.
BOOL CreateDirectoryW(const char16_t* path);
// FindFirstFileExW with the basic information level (FindExInfoBasic: no
// short name), no filter and FIND_FIRST_EX_LARGE_FETCH: a whole directory
// read in few calls, for a caller that decides from its listing instead of
// looking up name after name. FindNextFileW and FindClose go on with it.
HANDLE FindFirstFileExW(const char16_t* pattern, WIN32_FIND_DATAW* data);

// Processes: the attribute list of a STARTUPINFOEXW, with the reserved
// arguments left out.
BOOL InitializeProcThreadAttributeList(void* list, DWORD count, std::size_t* size);
BOOL UpdateProcThreadAttribute(void* list, ULONG_PTR attribute, const void* value, std::size_t size);
void DeleteProcThreadAttributeList(void* list);

// Whether the process runs in a job (IsProcessInJob with no job named: any).
BOOL IsProcessInJob(HANDLE process, BOOL* result);

// Jobs: one without a name or security attributes, its limit flags (the
// extended limits with every other member zero), a process added to it, and
// the thread of a process started suspended let go.
constexpr DWORD JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK = 0x1000;
constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;
HANDLE CreateJobObjectW();
BOOL SetInformationJobObject(HANDLE job, DWORD limit_flags);
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
DWORD ResumeThread(HANDLE thread);

// A thread of this process running start(parameter), with the default
// stack and security; wait for its handle. Null with the last error when
// none can be made.
HANDLE CreateThread(DWORD (*start)(void*), void* parameter);

// Named events, the install lock's kernel object: CreateEventW without
// security attributes, manual-reset and not set; for a name that an event
// has already, a handle to that event with ERROR_ALREADY_EXISTS as the last
// error. OpenEventW of an event by its name, not inheritable: none when no
// event has the name (ERROR_FILE_NOT_FOUND).
HANDLE CreateEventW(const char16_t* name);
HANDLE OpenEventW(DWORD access, const char16_t* name);
BOOL SetEvent(HANDLE event);
// WaitForMultipleObjects for any one of `count` handles (not all of them):
// WAIT_OBJECT_0 plus the index of the first one that is signalled,
// WAIT_TIMEOUT, or WAIT_FAILED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, DWORD milliseconds);

// Another process by its id (OpenProcess, not inheritable): none when no
// process has it (ERROR_INVALID_PARAMETER) or it may not be opened so.
HANDLE OpenProcess(DWORD access, DWORD process_id);
// ntdll's NtQueryInformationProcess for its basic class alone: the
// process's id and that of the process that started it.
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  void* PebBaseAddress;
  ULONG_PTR AffinityMask;
  std::int32_t BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESS_BASIC_INFORMATION* info);
// Whether two handles are to the same kernel object (kernelbase.dll, from
// Windows 10 on: without it FALSE with ERROR_PROC_NOT_FOUND).
BOOL CompareObjectHandles(HANDLE first, HANDLE second);

// The process's end and the clock. TerminateProcess ends another process
// with `status` as its exit status (asynchronously: wait for its handle);
// for the calling process itself it fails with ERROR_ACCESS_DENIED.
BOOL GetExitCodeProcess(HANDLE process, DWORD* status);
BOOL TerminateProcess(HANDLE process, UINT status);
ULONGLONG GetTickCount64();

// Which processes hold a file (rstrtmgr.dll, loaded from the system
// directory when first needed; without it each call gives
// ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND). RmStartSession without
// flags, RmRegisterResources with files only, RmGetList with its reasons.
DWORD RmStartSession(DWORD* session, char16_t* key);
DWORD RmRegisterResources(DWORD session, UINT count, const char16_t* const* files);
DWORD RmGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* processes, DWORD* reasons);
DWORD RmEndSession(DWORD session);

// Hashes, random numbers and signatures (bcrypt.dll, loaded from the system directory
// when first needed; without it each call gives STATUS_DLL_NOT_FOUND, and
// STATUS_ENTRYPOINT_NOT_FOUND when it lacks the function): no implementation
// name, no hash object buffer, no secret, no flags where the kit needs none.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const char16_t* id);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm);
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const std::uint8_t* data, ULONG size);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, std::uint8_t* digest, ULONG size);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
NTSTATUS BCryptGenRandom(std::uint8_t* buffer, ULONG size, ULONG flags);
// Keys and signatures (the same bcrypt.dll): no padding information, no
// flags. A key pair made (its length in bits), then finalized; one
// imported from a blob or exported into one (`result` receives the size
// written, or needed when `output` is null); a hash signed (`result` as
// above) or a signature verified (STATUS_INVALID_SIGNATURE when it does
// not).
NTSTATUS BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, ULONG length);
NTSTATUS BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE key);
NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE algorithm, const char16_t* blob_type, BCRYPT_KEY_HANDLE* key,
                             const std::uint8_t* input, ULONG size);
NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE key, const char16_t* blob_type, std::uint8_t* output, ULONG size,
                         ULONG* result);
NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE key, const std::uint8_t* hash, ULONG hash_size, std::uint8_t* output,
                        ULONG size, ULONG* result);
NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE key, const std::uint8_t* hash, ULONG hash_size,
                               const std::uint8_t* signature, ULONG size);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key);

// A file that only its owner may open (update-stage.exe's private key):
// the user the process runs as (its token's user SID, in text), a security
// descriptor from its SDDL text (SDDL_REVISION_1, no size asked), each
// freed with LocalFree, and CreateFileW with security attributes that
// carry it (not inheritable, no template file). advapi32.dll's functions
// are loaded from the system directory when first needed (without it each
// fails with ERROR_MOD_NOT_FOUND, or ERROR_PROC_NOT_FOUND).
constexpr DWORD TOKEN_QUERY = 0x0008;
enum TOKEN_INFORMATION_CLASS { TokenUser = 1 };
struct SID_AND_ATTRIBUTES {
  void* Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD size, DWORD* needed);
BOOL ConvertSidToStringSidW(void* sid, char16_t** text);
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t* sddl, void** descriptor);
void* LocalFree(void* memory);
HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   void* security_descriptor);

// Another process's window, as the application that the user started
// again brings a watcher's window to the front (user32.dll, loaded from the
// system directory when first needed, only then: without it each call fails
// with ERROR_MOD_NOT_FOUND). A window is a number here.
using HWND = std::uintptr_t;
constexpr UINT WM_APP = 0x8000;
BOOL AllowSetForegroundWindow(DWORD process_id);
BOOL SetForegroundWindow(HWND window);
// The id of the process that made the window, 0 when there is no such
// window.
DWORD GetWindowThreadProcessId(HWND window);
BOOL PostMessageW(HWND window, UINT message, ULONG_PTR wparam, std::intptr_t lparam);

// Where the program's later loads of DLLs look (update-stage.exe sets the
// system directory alone first thing; a library in another program's
// process never changes it).
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
BOOL SetDefaultDllDirectories(DWORD flags);

}  // namespace win
