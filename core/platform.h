// The Windows calls of the rules that update.exe and the kit share, and of
// what both programs do alike (start a process, write a standard stream).
//
// Everything the shared rules ask of the operating system goes through the
// functions declared here, under their Windows names and with their Windows
// constants. Two implementations exist and the build picks one:
// core/platform_win32.cpp calls the real Windows API, and the in-memory
// Windows under tests/host/ lets the same logic run on Linux. Each program
// adds calls of its own in the same way (update/platform.h,
// client/platform/platform.h).
//
// The layer is thin and makes no decisions: each function is one Windows call
// with the parameters the programs never vary left out (security attributes,
// template files, completion routines are always null). Rules such as
// fallbacks, retries and buffer growth live above it.
//
// Paths are UTF-16 code unit sequences that may hold unpaired surrogates; they
// cross this boundary unchanged, as NUL-terminated char16_t strings.
//
// Constants are defined here under their Windows names so that the logic
// builds without <windows.h>. The Windows implementations include this header
// before <windows.h>, whose macros of the same names then take over there.
// Each compares every constant, type and struct of its header with the
// SDK's at compile time (core/platform_checks_win32.h), and
// scripts/check_win_constants.sh names any that is not compared.
#pragma once

#include <cstdint>

namespace win {

using BOOL = int;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using NTSTATUS = std::int32_t;
using HANDLE = void*;
using HMODULE = void*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

// Error codes.
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;

// CreateFileW.
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
// Every sharing at once (no Windows name of its own): an open that stands
// in no other process's way, to read, write, rename or delete the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// File attributes and reparse tags.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
constexpr DWORD NAME_SURROGATE_BIT = 0x20000000;  // IsReparseTagNameSurrogate

// MoveFileExW.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// Waits.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Standard handles, process creation.
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD STARTF_USESTDHANDLES = 0x100;

// FormatMessageW.
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

// The integer of INVALID_HANDLE_VALUE on its own: a pointer made of an
// integer is no constant expression, the integer can be checked as one.
constexpr std::intptr_t kInvalidHandleValue = -1;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(kInvalidHandleValue);

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // the reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set
  DWORD dwReserved1;
  char16_t cFileName[260];
  char16_t cAlternateFileName[14];
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

enum FILE_INFO_BY_HANDLE_CLASS { FileBasicInfo = 0, FileStandardInfo = 1, FileAttributeTagInfo = 9 };

// Times are FILETIME values (100 ns since 1601) as one number.
struct FILE_BASIC_INFO {
  std::int64_t CreationTime;
  std::int64_t LastAccessTime;
  std::int64_t LastWriteTime;
  std::int64_t ChangeTime;
  DWORD FileAttributes;
};

struct FILE_STANDARD_INFO {
  std::int64_t AllocationSize;
  std::int64_t EndOfFile;
  DWORD NumberOfLinks;
  std::uint8_t DeletePending;
  std::uint8_t Directory;
};

struct FILE_ATTRIBUTE_TAG_INFO {
  DWORD FileAttributes;
  DWORD ReparseTag;
};

// NtQueryInformationFile: the one class asked for, the file's index on its
// volume (nFileIndexHigh and nFileIndexLow of GetFileInformationByHandle).
enum FILE_INFORMATION_CLASS { FileInternalInformation = 6 };

struct FILE_INTERNAL_INFORMATION {
  std::int64_t IndexNumber;
};

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    void* Pointer;
  };
  std::uintptr_t Information;
};

struct STARTUPINFOW {
  DWORD cb;
  char16_t* lpReserved;
  char16_t* lpDesktop;
  char16_t* lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  std::uint16_t wShowWindow;
  std::uint16_t cbReserved2;
  std::uint8_t* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

struct SRWLOCK {
  void* Ptr;
};

// Errors.
DWORD GetLastError();
void SetLastError(DWORD code);
ULONG RtlNtStatusToDosError(NTSTATUS status);

// Files. CreateFileW with no security attributes and no template file.
HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
BOOL CloseHandle(HANDLE handle);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, void* info, DWORD size);
// The native query of a file's information: unlike GetFileInformationByHandle
// it asks nothing of the file's volume, which is slow to ask under Wine.
NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG size,
                                FILE_INFORMATION_CLASS cls);
DWORD GetFileAttributesW(const char16_t* path);
BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags);

// Directory searches: the plain FindFirstFileW (no information level,
// filter or extra flags).
HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE search);

// GetFullPathNameW without the file-part pointer.
DWORD GetFullPathNameW(const char16_t* path, DWORD size, char16_t* buffer);
// The system directory (where cmd.exe lies).
UINT GetSystemDirectoryW(char16_t* buffer, UINT size);

// Waits and pauses.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void Sleep(DWORD milliseconds);

// Processes. CreateProcessW without process or thread attributes and with
// the caller's environment; `current_directory` null for the caller's own.
// `startup` may be a STARTUPINFOEXW (EXTENDED_STARTUPINFO_PRESENT).
HANDLE GetStdHandle(DWORD which);
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options);
BOOL CreateProcessW(const char16_t* application, char16_t* command_line, BOOL inherit_handles, DWORD creation_flags,
                    const char16_t* current_directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info);
void AcquireSRWLockExclusive(SRWLOCK* lock);
void ReleaseSRWLockExclusive(SRWLOCK* lock);

// Modules and messages.
HMODULE GetModuleHandleW(const char16_t* name);
DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language, char16_t* buffer, DWORD size);

// Consoles.
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
BOOL WriteConsoleW(HANDLE console, const char16_t* text, DWORD length, DWORD* written);

}  // namespace win
