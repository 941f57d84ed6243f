// The boundary between the updater and Windows.
//
// Everything the program asks of the operating system goes through the
// functions declared here, under their Windows names and with their Windows
// constants. Two implementations exist and the build picks one:
// update/platform_win32.cpp calls the real Windows API, and the in-memory
// Windows under tests/host/ lets the same logic run on Linux.
//
// The layer is thin and makes no decisions: each function is one Windows call
// with the parameters the program never varies left out (security attributes,
// template files, completion routines are always null). Rules such as
// fallbacks, retries and buffer growth live above it.
//
// Paths are UTF-16 code unit sequences that may hold unpaired surrogates; they
// cross this boundary unchanged, as NUL-terminated char16_t strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// ---------------------------------------------------------------------------
// Shared value types: paths and errors.

// A Windows path: UTF-16 code units, unpaired surrogates allowed.
using Path = std::u16string;

enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// An error value: either an OS error, which carries only the Windows code
// (its kind and message are computed when it is rendered), or a
// simple-message error with a kind and a fixed text.
struct Error {
  std::int32_t code = 0;
  ErrorKind kind = ErrorKind::Uncategorized;
  const char* text = nullptr;  // null for an OS error; static storage otherwise

  static Error os(std::uint32_t code) { return Error{static_cast<std::int32_t>(code), ErrorKind::Uncategorized, nullptr}; }
  static Error simple(ErrorKind kind, const char* text) { return Error{0, kind, text}; }
  bool is_os() const { return text == nullptr; }
  // True for an OS error with exactly this code; a simple-message error has none.
  bool has_code(std::uint32_t c) const { return is_os() && code == static_cast<std::int32_t>(c); }
};

// Reading the side that a result does not hold is a fault of the program,
// met as the standard library meets a failed check of its own (not through
// std::get, whose check calls the C runtime's abort() in a build without
// exceptions). In a build with exceptions (the kit) it throws ResultMisread,
// a std::logic_error, which the kit's C interface turns into
// ERROR_INTERNAL_ERROR (client/boundary.h). A build without exceptions
// (update.exe) defines result_misread() itself, as it defines the library's
// std::__throw_* functions (update/alloc.cpp: a runtime abort).
[[noreturn]] void result_misread();

#if defined(__cpp_exceptions)
struct ResultMisread : std::logic_error {
  ResultMisread() : std::logic_error("a result read as what it does not hold") {}
};
#endif

// The value of an operation that can fail, or its error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(error) {}          // NOLINT: implicit by design
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return held(std::get_if<0>(&v_)); }
  const T& value() const { return held(std::get_if<0>(&v_)); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return held(std::get_if<1>(&v_)); }

 private:
  template <class V>
  static V& held(V* side) {
    if (side == nullptr) result_misread();
    return *side;
  }

  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status success() { return Unit{}; }

// ---------------------------------------------------------------------------
// The Windows API the program uses.
//
// Constants are defined here under their Windows names so that the logic
// builds without <windows.h>. platform_win32.cpp includes this header before
// <windows.h>, whose macros of the same names then take over in that file.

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
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;

// CreateFileW.
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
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

// Waitable timers and waits.
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x2;
constexpr DWORD TIMER_ALL_ACCESS = 0x1F0003;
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

// NtWriteFile.
constexpr NTSTATUS STATUS_PENDING = 0x103;

constexpr UINT CP_UTF8 = 65001;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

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

enum FILE_INFO_BY_HANDLE_CLASS { FileAttributeTagInfo = 9 };

struct FILE_ATTRIBUTE_TAG_INFO {
  DWORD FileAttributes;
  DWORD ReparseTag;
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

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    void* Pointer;
  };
  std::uintptr_t Information;
};

struct SRWLOCK {
  void* Ptr;
};

// Errors.
DWORD GetLastError();
void SetLastError(DWORD code);

// The program itself.
DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size);
const char16_t* GetCommandLineW();
DWORD GetEnvironmentVariableW(const char16_t* name, char16_t* buffer, DWORD size);
HMODULE GetModuleHandleW(const char16_t* name);

// Files. CreateFileW with no security attributes and no template file.
HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
BOOL CloseHandle(HANDLE handle);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, void* info, DWORD size);
DWORD GetFileAttributesW(const char16_t* path);
BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags);

// Directory searches: the plain FindFirstFileW (no information level,
// filter or extra flags).
HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE search);

// Path queries. GetFullPathNameW without the file-part pointer.
DWORD GetFullPathNameW(const char16_t* path, DWORD size, char16_t* buffer);
UINT GetSystemDirectoryW(char16_t* buffer, UINT size);

// Timers and pauses. CreateWaitableTimerExW without attributes or name;
// SetWaitableTimer without completion routine, argument or resume.
HANDLE CreateWaitableTimerExW(DWORD flags, DWORD access);
BOOL SetWaitableTimer(HANDLE timer, const std::int64_t* due_time, std::int32_t period);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void Sleep(DWORD milliseconds);

// Processes. CreateProcessW without process or thread attributes, with the
// caller's environment and current directory.
HANDLE GetStdHandle(DWORD which);
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);
BOOL CreateProcessW(const char16_t* application, char16_t* command_line, BOOL inherit_handles,
                    DWORD creation_flags, STARTUPINFOW* startup, PROCESS_INFORMATION* info);
void AcquireSRWLockExclusive(SRWLOCK* lock);
void ReleaseSRWLockExclusive(SRWLOCK* lock);

// Messages.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language, char16_t* buffer,
                     DWORD size);

// Console and raw writes. NtWriteFile synchronously at the current position:
// no event, APC, offset or key.
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
int MultiByteToWideChar(UINT code_page, DWORD flags, const char* text, int length, char16_t* wide, int wide_length);
BOOL WriteConsoleW(HANDLE console, const char16_t* text, DWORD length, DWORD* written);
NTSTATUS NtWriteFile(HANDLE file, IO_STATUS_BLOCK* status, const void* buffer, ULONG length);
ULONG RtlNtStatusToDosError(NTSTATUS status);

// Ends the process at once; nothing of the runtime runs.
[[noreturn]] void ExitProcess(UINT status);

// ---------------------------------------------------------------------------
// The runtime around the program: not single Windows calls, but the C
// runtime's and the stack walker's services that the program needs.

// The C runtime's exit routine (exit handlers run), used by a fatal stop.
[[noreturn]] void crt_exit(int status);

// Installs the stack-overflow handler and names the main thread "main".
void start_runtime();

// Writes `text` to standard error with no buffering and no checks, then ends
// the process with a fast fail (code 7). For a runtime abort.
[[noreturn]] void runtime_abort(std::string_view text);

// One frame of the stopping thread's stack, innermost first. The names come
// from the system's debugging-symbol library; empty where unknown.
struct StackFrame {
  std::uintptr_t address = 0;
  std::string function;
  std::string file;
  std::uint32_t line = 0;
};
std::vector<StackFrame> capture_stack_trace();

}  // namespace win

// ---------------------------------------------------------------------------
// RAII for handles: each kind knows its invalid value and its close call.

template <class Traits>
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(win::HANDLE h) : h_(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : h_(other.take()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.take();
    }
    return *this;
  }
  ~ScopedHandle() { reset(); }

  bool valid() const { return Traits::valid(h_); }
  win::HANDLE get() const { return h_; }
  win::HANDLE* put() {
    reset();
    return &h_;
  }
  win::HANDLE take() { return std::exchange(h_, Traits::invalid()); }
  void reset() {
    if (Traits::valid(h_)) Traits::close(h_);
    h_ = Traits::invalid();
  }

 private:
  win::HANDLE h_ = Traits::invalid();
};

// One traits template for every kind of handle: its close call, and the value
// it holds when it holds none (`Empty`, what its opening call returns on
// failure). Whatever the kind, neither null nor INVALID_HANDLE_VALUE is closed.
enum class EmptyHandle { invalid_handle_value, null };

template <win::BOOL (*Close)(win::HANDLE), EmptyHandle Empty>
struct HandleTraits {
  static win::HANDLE invalid() { return Empty == EmptyHandle::null ? nullptr : win::INVALID_HANDLE_VALUE; }
  static bool valid(win::HANDLE h) { return h != win::INVALID_HANDLE_VALUE && h != nullptr; }
  static void close(win::HANDLE h) { Close(h); }
};

// A file from CreateFileW.
using UniqueFile = ScopedHandle<HandleTraits<win::CloseHandle, EmptyHandle::invalid_handle_value>>;
// A kernel handle whose call reports failure as null (timers, processes,
// duplicates).
using UniqueHandle = ScopedHandle<HandleTraits<win::CloseHandle, EmptyHandle::null>>;
// A directory search from FindFirstFileW.
using UniqueFind = ScopedHandle<HandleTraits<win::FindClose, EmptyHandle::invalid_handle_value>>;

// Holds an SRW lock exclusively for its lifetime.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(win::SRWLOCK& lock) : lock_(lock) { win::AcquireSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock() { win::ReleaseSRWLockExclusive(&lock_); }

 private:
  win::SRWLOCK& lock_;
};
