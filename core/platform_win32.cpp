// The shared platform boundary on real Windows: each operation is the
// Windows call of the same name, with the arguments the programs never vary
// filled in.
//
// core/platform.h comes first so that <windows.h>'s macros of the same names
// (constants such as INVALID_HANDLE_VALUE) take over from here on; the
// structs of the header are laid out as Windows' own and are passed through
// with a cast.
#include "core/platform.h"

#include "core/platform_checks_win32.h"

// Every constant of core/platform.h that the SDK defines, kept before
// <windows.h> and compared after it.
#define UPDATE_CORE_CONSTANTS(X)   \
  X(FALSE)                         \
  X(TRUE)                          \
  X(ERROR_FILE_NOT_FOUND)          \
  X(ERROR_PATH_NOT_FOUND)          \
  X(ERROR_ACCESS_DENIED)           \
  X(ERROR_INVALID_HANDLE)          \
  X(ERROR_NO_MORE_FILES)           \
  X(ERROR_SHARING_VIOLATION)       \
  X(ERROR_LOCK_VIOLATION)          \
  X(ERROR_INVALID_PARAMETER)       \
  X(ERROR_CALL_NOT_IMPLEMENTED)    \
  X(ERROR_INSUFFICIENT_BUFFER)     \
  X(ERROR_INTERNAL_ERROR)          \
  X(ERROR_CANT_ACCESS_FILE)        \
  X(GENERIC_WRITE)                 \
  X(FILE_SHARE_READ)               \
  X(FILE_SHARE_WRITE)              \
  X(FILE_SHARE_DELETE)             \
  X(OPEN_EXISTING)                 \
  X(FILE_FLAG_BACKUP_SEMANTICS)    \
  X(FILE_FLAG_OPEN_REPARSE_POINT)  \
  X(FILE_ATTRIBUTE_READONLY)       \
  X(FILE_ATTRIBUTE_DIRECTORY)      \
  X(FILE_ATTRIBUTE_REPARSE_POINT)  \
  X(INVALID_FILE_ATTRIBUTES)       \
  X(IO_REPARSE_TAG_MOUNT_POINT)    \
  X(IO_REPARSE_TAG_SYMLINK)        \
  X(MOVEFILE_REPLACE_EXISTING)     \
  X(INFINITE)                      \
  X(WAIT_OBJECT_0)                 \
  X(WAIT_FAILED)                   \
  X(STD_INPUT_HANDLE)              \
  X(STD_OUTPUT_HANDLE)             \
  X(STD_ERROR_HANDLE)              \
  X(DUPLICATE_SAME_ACCESS)         \
  X(CREATE_UNICODE_ENVIRONMENT)    \
  X(STARTF_USESTDHANDLES)          \
  X(FORMAT_MESSAGE_IGNORE_INSERTS) \
  X(FORMAT_MESSAGE_FROM_HMODULE)   \
  X(FORMAT_MESSAGE_FROM_SYSTEM)
// Needs no semicolon, since UPDATE_KEEP ends with its own: X(OPEN_EXISTING) becomes
// our_OPEN_EXISTING, set to win::OPEN_EXISTING, which is 3. The three names kept singly below are
// not in the list because the SDK has no constant to match them by the same name; each has its own
// assert.
UPDATE_CORE_CONSTANTS(UPDATE_KEEP)
UPDATE_KEEP(NAME_SURROGATE_BIT)
UPDATE_KEEP(kShareAll)
UPDATE_KEEP(kInvalidHandleValue)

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
// The header against the SDK: its constants, types and structs.

UPDATE_CORE_CONSTANTS(UPDATE_SAME_VALUE)
// The SDK has no name for the bit, only the macro that tests it.
static_assert(IsReparseTagNameSurrogate(0xFFFFFFFFu) == our_NAME_SURROGATE_BIT,
              "win::NAME_SURROGATE_BIT is not the bit of IsReparseTagNameSurrogate");
// The FILE_SHARE_ names on the right are the SDK's macros by now, so this compares our 0x1 | 0x2 |
// 0x4 = 0x7 with Windows' own bits.
static_assert(our_kShareAll == (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE),
              "win::kShareAll is not every sharing of the Windows SDK");

// A pointer made of an integer is no constant expression: the SDK's
// INVALID_HANDLE_VALUE, ((HANDLE)(LONG_PTR)-1), is read with HANDLE as an
// integer type, and the header's value is its integer.
namespace invalid_handle_check {
using HANDLE = std::intptr_t;
// Must stay inside this namespace: the macro's HANDLE is looked up where it expands, and outside
// it would be the pointer type again, which static_assert cannot evaluate.
static_assert(INVALID_HANDLE_VALUE == our_kInvalidHandleValue,
              "win::INVALID_HANDLE_VALUE differs from the Windows SDK's");
}  // namespace invalid_handle_check

UPDATE_SAME_TYPE(BOOL);
// Equal in size and signedness but not the same C++ type: ours is a 32-bit unsigned int, the SDK's
// an unsigned long. That is why the DWORD pointers of the console calls below need a cast while
// plain values do not.
UPDATE_SAME_TYPE(DWORD);
UPDATE_SAME_TYPE(UINT);
UPDATE_SAME_TYPE(ULONG);
UPDATE_SAME_TYPE(NTSTATUS);
UPDATE_SAME_TYPE(HANDLE);
UPDATE_SAME_TYPE(HMODULE);
// The casts in wide() rest on this: both must be 16-bit units for a string to be read in place.
static_assert(sizeof(char16_t) == sizeof(WCHAR));

// The wrappers cast these enumerators by number, so a differing value would ask Windows for
// another kind of information and fill the caller's buffer with the wrong struct.
UPDATE_SAME_ENUMERATOR(FileBasicInfo);
UPDATE_SAME_ENUMERATOR(FileStandardInfo);
UPDATE_SAME_ENUMERATOR(FileAttributeTagInfo);
UPDATE_SAME_ENUMERATOR(FileInternalInformation);

UPDATE_SAME_LAYOUT(FILETIME);
// The layout check alone would miss swapped members: with low and high exchanged, FILETIME would
// still be 8 bytes aligned to 4. The field checks see it, as the offsets must be 0 and 4.
UPDATE_SAME_FIELD(FILETIME, dwLowDateTime);
UPDATE_SAME_FIELD(FILETIME, dwHighDateTime);

UPDATE_SAME_LAYOUT(WIN32_FIND_DATAW);
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, dwFileAttributes);
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, ftCreationTime);
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, ftLastAccessTime);
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, ftLastWriteTime);
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, nFileSizeHigh);
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, nFileSizeLow);
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, dwReserved0);
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, dwReserved1);
// Compares the whole array, 260 units of 2 bytes = 520 bytes, so a wrong element count fails here
// too.
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, cFileName);
UPDATE_SAME_FIELD(WIN32_FIND_DATAW, cAlternateFileName);

UPDATE_SAME_LAYOUT(BY_HANDLE_FILE_INFORMATION);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, dwFileAttributes);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, ftCreationTime);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, ftLastAccessTime);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, ftLastWriteTime);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nFileSizeHigh);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nFileSizeLow);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nNumberOfLinks);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nFileIndexHigh);
UPDATE_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nFileIndexLow);

// The SDK declares the times as LARGE_INTEGER, ours are plain 64-bit integers; the checks pass
// because only offset, size and alignment count.
UPDATE_SAME_LAYOUT(FILE_BASIC_INFO);
UPDATE_SAME_FIELD(FILE_BASIC_INFO, CreationTime);
UPDATE_SAME_FIELD(FILE_BASIC_INFO, LastAccessTime);
UPDATE_SAME_FIELD(FILE_BASIC_INFO, LastWriteTime);
UPDATE_SAME_FIELD(FILE_BASIC_INFO, ChangeTime);
UPDATE_SAME_FIELD(FILE_BASIC_INFO, FileAttributes);

UPDATE_SAME_LAYOUT(FILE_STANDARD_INFO);
UPDATE_SAME_FIELD(FILE_STANDARD_INFO, AllocationSize);
UPDATE_SAME_FIELD(FILE_STANDARD_INFO, EndOfFile);
UPDATE_SAME_FIELD(FILE_STANDARD_INFO, NumberOfLinks);
// One byte like the SDK's BOOLEAN, not the four bytes of BOOL; a BOOL here would move Directory.
UPDATE_SAME_FIELD(FILE_STANDARD_INFO, DeletePending);
UPDATE_SAME_FIELD(FILE_STANDARD_INFO, Directory);

UPDATE_SAME_LAYOUT(FILE_ATTRIBUTE_TAG_INFO);
UPDATE_SAME_FIELD(FILE_ATTRIBUTE_TAG_INFO, FileAttributes);
UPDATE_SAME_FIELD(FILE_ATTRIBUTE_TAG_INFO, ReparseTag);

UPDATE_SAME_LAYOUT(FILE_INTERNAL_INFORMATION);
UPDATE_SAME_FIELD(FILE_INTERNAL_INFORMATION, IndexNumber);

UPDATE_SAME_LAYOUT(IO_STATUS_BLOCK);
// Status and Pointer share offset 0 in a union as wide as a pointer, so Information starts at 8 in
// a 64-bit build and at 4 in a 32-bit one.
UPDATE_SAME_FIELD(IO_STATUS_BLOCK, Status);
UPDATE_SAME_FIELD(IO_STATUS_BLOCK, Pointer);
UPDATE_SAME_FIELD(IO_STATUS_BLOCK, Information);

UPDATE_SAME_LAYOUT(STARTUPINFOW);
UPDATE_SAME_FIELD(STARTUPINFOW, cb);
// In a 64-bit build 4 bytes of padding follow cb, which puts this pointer at offset 8.
UPDATE_SAME_FIELD(STARTUPINFOW, lpReserved);
UPDATE_SAME_FIELD(STARTUPINFOW, lpDesktop);
UPDATE_SAME_FIELD(STARTUPINFOW, lpTitle);
UPDATE_SAME_FIELD(STARTUPINFOW, dwX);
UPDATE_SAME_FIELD(STARTUPINFOW, dwY);
UPDATE_SAME_FIELD(STARTUPINFOW, dwXSize);
UPDATE_SAME_FIELD(STARTUPINFOW, dwYSize);
UPDATE_SAME_FIELD(STARTUPINFOW, dwXCountChars);
UPDATE_SAME_FIELD(STARTUPINFOW, dwYCountChars);
UPDATE_SAME_FIELD(STARTUPINFOW, dwFillAttribute);
UPDATE_SAME_FIELD(STARTUPINFOW, dwFlags);
UPDATE_SAME_FIELD(STARTUPINFOW, wShowWindow);
UPDATE_SAME_FIELD(STARTUPINFOW, cbReserved2);
UPDATE_SAME_FIELD(STARTUPINFOW, lpReserved2);
UPDATE_SAME_FIELD(STARTUPINFOW, hStdInput);
UPDATE_SAME_FIELD(STARTUPINFOW, hStdOutput);
UPDATE_SAME_FIELD(STARTUPINFOW, hStdError);

UPDATE_SAME_LAYOUT(PROCESS_INFORMATION);
UPDATE_SAME_FIELD(PROCESS_INFORMATION, hProcess);
UPDATE_SAME_FIELD(PROCESS_INFORMATION, hThread);
UPDATE_SAME_FIELD(PROCESS_INFORMATION, dwProcessId);
UPDATE_SAME_FIELD(PROCESS_INFORMATION, dwThreadId);

UPDATE_SAME_LAYOUT(SRWLOCK);
UPDATE_SAME_FIELD(SRWLOCK, Ptr);

namespace {

// Reinterprets the pointer without copying, so unpaired surrogates pass unchanged and a null
// pointer stays null, as CreateProcessW's optional arguments need.
const WCHAR* wide(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }
WCHAR* wide(char16_t* text) { return reinterpret_cast<WCHAR*>(text); }

}  // namespace

namespace win {

// --- Errors ----------------------------------------------------------------

DWORD GetLastError() { return ::GetLastError(); }
// The leading :: here and below reaches the Windows function; without it the name would find this
// wrapper itself and recurse without end.
void SetLastError(DWORD code) { ::SetLastError(code); }
// Turns the status that NtQueryInformationFile returns into an ordinary error code, because that
// call does not report through GetLastError.
ULONG RtlNtStatusToDosError(NTSTATUS status) { return ::RtlNtStatusToDosError(status); }

// --- Files -------------------------------------------------------------------

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  // Null security attributes make the handle non-inheritable. Failure is INVALID_HANDLE_VALUE, not
  // null.
  return ::CreateFileW(wide(path), access, share, nullptr, disposition, flags, nullptr);
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  // Windows writes straight into the caller's struct; the layout checks above are what make this
  // cast hold.
  return ::GetFileInformationByHandle(file, reinterpret_cast<::BY_HANDLE_FILE_INFORMATION*>(info));
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, void* info, DWORD size) {
  // Nothing ties `info` to `cls` at compile time: the caller must pass the struct that belongs to
  // the class, and its size.
  return ::GetFileInformationByHandleEx(file, static_cast<::FILE_INFO_BY_HANDLE_CLASS>(cls), info, size);
}

NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG size,
                                FILE_INFORMATION_CLASS cls) {
  return ::NtQueryInformationFile(file, reinterpret_cast<::IO_STATUS_BLOCK*>(status), info, size,
                                  static_cast<::FILE_INFORMATION_CLASS>(cls));
}

// Failure is INVALID_FILE_ATTRIBUTES, which has every bit set, so compare with it before testing a
// bit such as FILE_ATTRIBUTE_DIRECTORY.
DWORD GetFileAttributesW(const char16_t* path) { return ::GetFileAttributesW(wide(path)); }

BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  return ::MoveFileExW(wide(from), wide(to), flags);
}

// --- Directory searches ------------------------------------------------------

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  // Success already delivers the first entry in `data`, to be used before FindNextFileW overwrites
  // it.
  return ::FindFirstFileW(wide(pattern), reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
  // FALSE means the end as well as an error; only ERROR_NO_MORE_FILES from GetLastError marks the
  // end.
  return ::FindNextFileW(search, reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

// Search handles are closed here, not with CloseHandle.
BOOL FindClose(HANDLE search) { return ::FindClose(search); }

// --- Path queries ------------------------------------------------------------

DWORD GetFullPathNameW(const char16_t* path, DWORD size, char16_t* buffer) {
  // Returns 0 on failure, the length without the NUL on success, and the size needed with the NUL
  // when the buffer is too small. For a result of 4 units, size 5 returns 4 and size 4 returns 5,
  // so a return not below `size` means a larger buffer is needed.
  return ::GetFullPathNameW(wide(path), size, wide(buffer), nullptr);
}

// Buffer and size come in the opposite order to GetFullPathNameW; the return value follows the
// same rule.
UINT GetSystemDirectoryW(char16_t* buffer, UINT size) { return ::GetSystemDirectoryW(wide(buffer), size); }

// --- Waits and pauses --------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return ::WaitForSingleObject(handle, milliseconds); }

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

// --- Processes ---------------------------------------------------------------

HANDLE GetStdHandle(DWORD which) { return ::GetStdHandle(which); }

// A pseudo handle that needs no closing; its value is that of INVALID_HANDLE_VALUE, so it must not
// be tested as a failure.
HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) {
  // With DUPLICATE_SAME_ACCESS in `options`, `access` is ignored.
  return ::DuplicateHandle(source_process, source, target_process, target, access, inherit, options);
}

BOOL CreateProcessW(const char16_t* application, char16_t* command_line, BOOL inherit_handles, DWORD creation_flags,
                    const char16_t* current_directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  // `command_line` must be writable, as Windows may modify it during the call. On success the
  // caller owns both handles in `info` and has to close each.
  return ::CreateProcessW(wide(application), wide(command_line), nullptr, nullptr, inherit_handles, creation_flags,
                          nullptr, wide(current_directory), reinterpret_cast<::STARTUPINFOW*>(startup),
                          reinterpret_cast<::PROCESS_INFORMATION*>(info));
}

// The lock is not recursive: a thread that acquires it twice deadlocks.
void AcquireSRWLockExclusive(SRWLOCK* lock) { ::AcquireSRWLockExclusive(reinterpret_cast<::SRWLOCK*>(lock)); }
void ReleaseSRWLockExclusive(SRWLOCK* lock) { ::ReleaseSRWLockExclusive(reinterpret_cast<::SRWLOCK*>(lock)); }

// --- Modules and messages ------------------------------------------------------

HMODULE GetModuleHandleW(const char16_t* name) { return ::GetModuleHandleW(wide(name)); }

DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language, char16_t* buffer, DWORD size) {
  // No insert arguments are passed, so system messages that contain inserts such as %1 need
  // FORMAT_MESSAGE_IGNORE_INSERTS. `size` counts units, not bytes.
  return ::FormatMessageW(flags, source, message_id, language, wide(buffer), size, nullptr);
}

// --- Consoles ----------------------------------------------------------------

BOOL GetConsoleMode(HANDLE console, DWORD* mode) { return ::GetConsoleMode(console, reinterpret_cast<::DWORD*>(mode)); }

BOOL WriteConsoleW(HANDLE console, const char16_t* text, DWORD length, DWORD* written) {
  // The text goes as a void pointer, hence no wide(); `length` counts UTF-16 units and no NUL is
  // needed. The call fails when the handle is a file or pipe instead of a console.
  return ::WriteConsoleW(console, text, length, reinterpret_cast<::DWORD*>(written), nullptr);
}

}  // namespace win
