// The shared platform boundary on real Windows: each operation is the
// Windows call of the same name, with the arguments the programs never vary
// filled in.
//
// core/platform.h comes first so that <windows.h>'s macros of the same names
// (constants such as INVALID_HANDLE_VALUE) take over from here on; the
// structs of the header are laid out as Windows' own and are passed through
// with a cast.
#include "core/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The header's types against Windows' own.

#define UPDATE_SAME_LAYOUT(ours, theirs) static_assert(sizeof(win::ours) == sizeof(::theirs), #ours)
// Equal size does not prove equal order, since two fields of the same width could trade places.
// Comparing offsets catches that, and a field missing from either struct does not compile.
#define UPDATE_SAME_OFFSET(ours, theirs, field) \
  static_assert(offsetof(win::ours, field) == offsetof(::theirs, field), #ours "::" #field)

// char16_t and WCHAR are distinct types even at equal size, so the wide() casts below depend on
// this check.
static_assert(sizeof(char16_t) == sizeof(WCHAR));
static_assert(sizeof(win::DWORD) == sizeof(::DWORD));
static_assert(sizeof(win::ULONG) == sizeof(::ULONG));
static_assert(sizeof(win::NTSTATUS) == sizeof(::NTSTATUS));

UPDATE_SAME_LAYOUT(FILETIME, FILETIME);
// Fixed-width fields make these offsets the same on every target: 4 bytes of attributes, three
// 8-byte times, two size halves and two reserved words put cFileName at 44, and its 260 units put
// cAlternateFileName at 564.
UPDATE_SAME_LAYOUT(WIN32_FIND_DATAW, WIN32_FIND_DATAW);
UPDATE_SAME_OFFSET(WIN32_FIND_DATAW, WIN32_FIND_DATAW, ftLastWriteTime);
UPDATE_SAME_OFFSET(WIN32_FIND_DATAW, WIN32_FIND_DATAW, nFileSizeLow);
// For an entry with the reparse-point attribute, Windows stores the reparse tag in dwReserved0.
UPDATE_SAME_OFFSET(WIN32_FIND_DATAW, WIN32_FIND_DATAW, dwReserved0);
UPDATE_SAME_OFFSET(WIN32_FIND_DATAW, WIN32_FIND_DATAW, cFileName);
UPDATE_SAME_OFFSET(WIN32_FIND_DATAW, WIN32_FIND_DATAW, cAlternateFileName);
UPDATE_SAME_LAYOUT(BY_HANDLE_FILE_INFORMATION, BY_HANDLE_FILE_INFORMATION);
// identity_in() builds a file's identity from the volume serial number and the two index halves,
// so a shift here would make it compare the wrong numbers.
UPDATE_SAME_OFFSET(BY_HANDLE_FILE_INFORMATION, BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber);
UPDATE_SAME_OFFSET(BY_HANDLE_FILE_INFORMATION, BY_HANDLE_FILE_INFORMATION, nNumberOfLinks);
UPDATE_SAME_OFFSET(BY_HANDLE_FILE_INFORMATION, BY_HANDLE_FILE_INFORMATION, nFileIndexLow);
// The by-handle queries take their buffer as void*, so no cast at the call would reveal a wrong
// struct; these checks stand in for it.
UPDATE_SAME_LAYOUT(FILE_ATTRIBUTE_TAG_INFO, FILE_ATTRIBUTE_TAG_INFO);
UPDATE_SAME_OFFSET(FILE_ATTRIBUTE_TAG_INFO, FILE_ATTRIBUTE_TAG_INFO, ReparseTag);
UPDATE_SAME_LAYOUT(FILE_BASIC_INFO, FILE_BASIC_INFO);
UPDATE_SAME_OFFSET(FILE_BASIC_INFO, FILE_BASIC_INFO, LastWriteTime);
UPDATE_SAME_OFFSET(FILE_BASIC_INFO, FILE_BASIC_INFO, FileAttributes);
UPDATE_SAME_LAYOUT(FILE_STANDARD_INFO, FILE_STANDARD_INFO);
UPDATE_SAME_OFFSET(FILE_STANDARD_INFO, FILE_STANDARD_INFO, EndOfFile);
UPDATE_SAME_OFFSET(FILE_STANDARD_INFO, FILE_STANDARD_INFO, NumberOfLinks);
UPDATE_SAME_OFFSET(FILE_STANDARD_INFO, FILE_STANDARD_INFO, Directory);
UPDATE_SAME_LAYOUT(FILE_INTERNAL_INFORMATION, FILE_INTERNAL_INFORMATION);
// The first member is a union of a status and a pointer, so Information sits at offset 8 in a
// 64-bit build and 4 in a 32-bit one.
UPDATE_SAME_LAYOUT(IO_STATUS_BLOCK, IO_STATUS_BLOCK);
UPDATE_SAME_OFFSET(IO_STATUS_BLOCK, IO_STATUS_BLOCK, Information);
UPDATE_SAME_LAYOUT(STARTUPINFOW, STARTUPINFOW);
UPDATE_SAME_OFFSET(STARTUPINFOW, STARTUPINFOW, dwFlags);
UPDATE_SAME_OFFSET(STARTUPINFOW, STARTUPINFOW, wShowWindow);
UPDATE_SAME_OFFSET(STARTUPINFOW, STARTUPINFOW, lpReserved2);
UPDATE_SAME_OFFSET(STARTUPINFOW, STARTUPINFOW, hStdInput);
UPDATE_SAME_OFFSET(STARTUPINFOW, STARTUPINFOW, hStdError);
UPDATE_SAME_LAYOUT(PROCESS_INFORMATION, PROCESS_INFORMATION);
UPDATE_SAME_OFFSET(PROCESS_INFORMATION, PROCESS_INFORMATION, hThread);
UPDATE_SAME_OFFSET(PROCESS_INFORMATION, PROCESS_INFORMATION, dwProcessId);
UPDATE_SAME_OFFSET(PROCESS_INFORMATION, PROCESS_INFORMATION, dwThreadId);
UPDATE_SAME_LAYOUT(SRWLOCK, SRWLOCK);
// The wrappers static_cast the class number straight through, so the enumerators must agree in
// value. Another query class used through them needs its own line here.
static_assert(static_cast<int>(win::FileAttributeTagInfo) == static_cast<int>(::FileAttributeTagInfo));
static_assert(static_cast<int>(win::FileBasicInfo) == static_cast<int>(::FileBasicInfo));
static_assert(static_cast<int>(win::FileStandardInfo) == static_cast<int>(::FileStandardInfo));
static_assert(static_cast<int>(win::FileInternalInformation) == static_cast<int>(::FileInternalInformation));

#undef UPDATE_SAME_LAYOUT
#undef UPDATE_SAME_OFFSET

namespace {

// Reinterprets the pointer without copying, so the text must outlive the call, and a null pointer
// stays null.
const WCHAR* wide(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }
// The overload for buffers that Windows writes: the units land directly in the caller's storage.
WCHAR* wide(char16_t* text) { return reinterpret_cast<WCHAR*>(text); }

}  // namespace

namespace win {

// --- Errors ----------------------------------------------------------------

DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(DWORD code) { ::SetLastError(code); }
// NtQueryInformationFile reports failure in its return value and not through GetLastError(); this
// maps such a status to a Windows error code.
ULONG RtlNtStatusToDosError(NTSTATUS status) { return ::RtlNtStatusToDosError(status); }

// --- Files -------------------------------------------------------------------

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  // Null security attributes make the handle non-inheritable. Failure is INVALID_HANDLE_VALUE, not
  // null.
  return ::CreateFileW(wide(path), access, share, nullptr, disposition, flags, nullptr);
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(file, reinterpret_cast<::BY_HANDLE_FILE_INFORMATION*>(info));
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, void* info, DWORD size) {
  // `size` must cover the struct that `cls` selects, because Windows fills `info` by class and
  // cannot see its type.
  return ::GetFileInformationByHandleEx(file, static_cast<::FILE_INFO_BY_HANDLE_CLASS>(cls), info, size);
}

NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG size,
                                FILE_INFORMATION_CLASS cls) {
  return ::NtQueryInformationFile(file, reinterpret_cast<::IO_STATUS_BLOCK*>(status), info, size,
                                  static_cast<::FILE_INFORMATION_CLASS>(cls));
}

DWORD GetFileAttributesW(const char16_t* path) { return ::GetFileAttributesW(wide(path)); }

BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  // An existing target is replaced, or a file moved to another volume by copying, only when
  // `flags` asks for it.
  return ::MoveFileExW(wide(from), wide(to), flags);
}

// --- Directory searches ------------------------------------------------------

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  return ::FindFirstFileW(wide(pattern), reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
  // FALSE also marks the normal end of the listing; GetLastError() is then ERROR_NO_MORE_FILES.
  return ::FindNextFileW(search, reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

// A search handle is closed here and not with CloseHandle().
BOOL FindClose(HANDLE search) { return ::FindClose(search); }

// --- Path queries ------------------------------------------------------------

DWORD GetFullPathNameW(const char16_t* path, DWORD size, char16_t* buffer) {
  // The result excludes the terminating NUL when the path fits, but is the needed size including
  // it when it does not. With 512 units and a 599-unit path, query_wide_string() gets 600, retries
  // with that size, then gets 599.
  return ::GetFullPathNameW(wide(path), size, wide(buffer), nullptr);
}

// Follows the same result convention as GetFullPathNameW, but takes the buffer before the size.
UINT GetSystemDirectoryW(char16_t* buffer, UINT size) { return ::GetSystemDirectoryW(wide(buffer), size); }

// --- Waits and pauses --------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return ::WaitForSingleObject(handle, milliseconds); }

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

// --- Processes ---------------------------------------------------------------

HANDLE GetStdHandle(DWORD which) { return ::GetStdHandle(which); }

// Gives a pseudo handle that means the calling process wherever it is used and needs no closing.
HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) {
  // On success the caller owns `*target` and closes it separately from `source`. `access` is
  // ignored when `options` holds DUPLICATE_SAME_ACCESS.
  return ::DuplicateHandle(source_process, source, target_process, target, access, inherit, options);
}

// `command_line` is not const because CreateProcessW may modify it, so it must point to writable
// memory and not to a literal.
BOOL CreateProcessW(const char16_t* application, char16_t* command_line, BOOL inherit_handles, DWORD creation_flags,
                    const char16_t* current_directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  // The null arguments make the new process and thread handles non-inheritable and give the child
  // this process's environment. On success the caller closes both handles in `info`.
  return ::CreateProcessW(wide(application), wide(command_line), nullptr, nullptr, inherit_handles, creation_flags,
                          nullptr, wide(current_directory), reinterpret_cast<::STARTUPINFOW*>(startup),
                          reinterpret_cast<::PROCESS_INFORMATION*>(info));
}

// The lock is not recursive: a thread that acquires it twice deadlocks. Its state lives in the
// caller's SRWLOCK, which must not be moved or copied while in use.
void AcquireSRWLockExclusive(SRWLOCK* lock) { ::AcquireSRWLockExclusive(reinterpret_cast<::SRWLOCK*>(lock)); }
void ReleaseSRWLockExclusive(SRWLOCK* lock) { ::ReleaseSRWLockExclusive(reinterpret_cast<::SRWLOCK*>(lock)); }

// --- Modules and messages ------------------------------------------------------

HMODULE GetModuleHandleW(const char16_t* name) { return ::GetModuleHandleW(wide(name)); }

DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language, char16_t* buffer, DWORD size) {
  // No insert arguments are passed, so a message with inserts such as %1 needs
  // FORMAT_MESSAGE_IGNORE_INSERTS in `flags`.
  return ::FormatMessageW(flags, source, message_id, language, wide(buffer), size, nullptr);
}

// --- Consoles ----------------------------------------------------------------

BOOL GetConsoleMode(HANDLE console, DWORD* mode) { return ::GetConsoleMode(console, reinterpret_cast<::DWORD*>(mode)); }

BOOL WriteConsoleW(HANDLE console, const char16_t* text, DWORD length, DWORD* written) {
  // `text` needs no wide() because the Windows parameter is a const void*. `length` counts UTF-16
  // units, not bytes, and the call fails on a handle redirected to a file.
  return ::WriteConsoleW(console, text, length, reinterpret_cast<::DWORD*>(written), nullptr);
}

}  // namespace win
