// The values that every unit of the updater and the kit speaks in: paths,
// errors, and the result of an operation that can fail.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

// A Windows path: UTF-16 code units, unpaired surrogates allowed. Taken from
// Windows and handed back to it unchanged.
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

  static Error os(std::uint32_t code) {
    return Error{static_cast<std::int32_t>(code), ErrorKind::Uncategorized, nullptr};
  }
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
// ERROR_INTERNAL_ERROR (client/base/boundary.h). A build without exceptions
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
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(error) {}         // NOLINT: implicit by design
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
