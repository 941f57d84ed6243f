// The updater's own calls on real Windows (update/platform.h), as
// core/platform_win32.cpp makes the shared ones: each operation is the
// Windows call of the same name, and the header comes before <windows.h>. Here too are the runtime's services that the
// program needs: the stack-overflow handler, the runtime abort and the stack trace.
#include "update/platform.h"

#include "core/platform_checks_win32.h"

// Every constant of update/platform.h that the SDK defines, kept before
// <windows.h> and compared after it (core/platform_checks_win32.h).
#define UPDATE_UPDATER_CONSTANTS(X) \
  X(TIMER_ALL_ACCESS)               \
  X(STATUS_PENDING)                 \
  X(CP_UTF8)
// Those that MinGW-w64's headers lack, with the values that Microsoft's
// documentation gives (CreateWaitableTimerExW).
#define UPDATE_UPDATER_DOCUMENTED(X) X(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, 0x2)
UPDATE_UPDATER_CONSTANTS(UPDATE_KEEP)
UPDATE_UPDATER_DOCUMENTED(UPDATE_KEEP)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>
#include <dbghelp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

// The raw write of ntdll, not declared by every SDK's headers.
extern "C" NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
                                      PIO_STATUS_BLOCK status, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                                      PULONG key);

// The header against the SDK: its constants, and the due time that
// SetWaitableTimer takes as a LARGE_INTEGER.
UPDATE_UPDATER_CONSTANTS(UPDATE_SAME_VALUE)
UPDATE_UPDATER_DOCUMENTED(UPDATE_DOCUMENTED_VALUE)
static_assert(sizeof(std::int64_t) == sizeof(::LARGE_INTEGER));

namespace {

const WCHAR* wide(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }
WCHAR* wide(char16_t* text) { return reinterpret_cast<WCHAR*>(text); }

// A function looked up at run time, as the type of its declaration.
template <class Function>
Function* procedure(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // Through void(*)(), the one cast between function types that is meant to be made.
  return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// Writes straight to the standard error handle: no buffer, no allocation,
// failures ignored. Safe on an overflowed stack and on a failed allocation.
void write_stderr_raw(const char* text, std::size_t length) {
  HANDLE stderr_handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (stderr_handle == nullptr || stderr_handle == INVALID_HANDLE_VALUE) return;
  while (length > 0) {
    const DWORD chunk = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!::WriteFile(stderr_handle, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    length -= written;
  }
}

constexpr char kOverflowMessage[] = "\nthread 'main' has overflowed its stack\n";

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    write_stderr_raw(kOverflowMessage, sizeof(kOverflowMessage) - 1);
  }
  return EXCEPTION_CONTINUE_SEARCH;  // Windows ends the process with the exception's code
}

// The system's debugging-symbol library, loaded at the first trace from the
// system directory only; null members where it or a function is missing. It
// finds the program's own symbols by itself: the PDB that the executable
// names, looked for along its search path.
struct SymbolLibrary {
  decltype(&::SymFromAddrW) from_address = nullptr;
  decltype(&::SymGetLineFromAddrW64) line_from_address = nullptr;
};

// The search path that dbghelp forms by itself is documented to hold the
// current directory and the directories of _NT_SYMBOL_PATH, not the
// executable's: that directory goes in front, so that the PDB beside the
// executable is found whatever the current directory is. Nothing changes
// when a step fails.
void search_beside_executable(HMODULE dbghelp, HANDLE process) {
  auto* get_path = procedure<decltype(::SymGetSearchPathW)>(dbghelp, "SymGetSearchPathW");
  auto* set_path = procedure<decltype(::SymSetSearchPathW)>(dbghelp, "SymSetSearchPathW");
  if (get_path == nullptr || set_path == nullptr) return;
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return;
  const std::size_t slash = path.find_last_of(L"\\/", length);
  if (slash == std::wstring::npos) return;
  path.resize(slash);
  if (path.empty() || path.back() == L':') path += L'\\';  // a drive's root
  std::wstring formed(32768, L'\0');
  if (get_path(process, formed.data(), static_cast<DWORD>(formed.size()))) {
    formed.resize(std::wcslen(formed.c_str()));
    if (!formed.empty()) path += L';' + formed;
  }
  set_path(process, path.c_str());
}

SymbolLibrary load_symbol_library() {
  SymbolLibrary library;
  HMODULE dbghelp = ::LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto* set_options = procedure<decltype(::SymSetOptions)>(dbghelp, "SymSetOptions");
  auto* initialize = procedure<decltype(::SymInitializeW)>(dbghelp, "SymInitializeW");
  if (set_options == nullptr || initialize == nullptr) return library;
  set_options(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
  if (!initialize(::GetCurrentProcess(), nullptr, TRUE)) return library;
  search_beside_executable(dbghelp, ::GetCurrentProcess());
  library.from_address = procedure<decltype(::SymFromAddrW)>(dbghelp, "SymFromAddrW");
  library.line_from_address = procedure<decltype(::SymGetLineFromAddrW64)>(dbghelp, "SymGetLineFromAddrW64");
  return library;
}

const SymbolLibrary& symbol_library() {
  static const SymbolLibrary library = load_symbol_library();
  return library;
}

std::string utf8(const WCHAR* text, std::size_t length) {
  return to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

// Fills in the function, file and line of `lookup`, the address of the call
// (or, for the innermost frame, of the instruction) that the frame stands at.
void describe_frame(win::StackFrame& frame, DWORD64 lookup) {
  const SymbolLibrary& library = symbol_library();
  HANDLE process = ::GetCurrentProcess();
  if (library.from_address != nullptr) {
    constexpr ULONG kMaxName = 1024;
    alignas(SYMBOL_INFOW) unsigned char storage[sizeof(SYMBOL_INFOW) + kMaxName * sizeof(WCHAR)] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFOW*>(storage);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
    symbol->MaxNameLen = kMaxName;
    DWORD64 displacement = 0;
    if (library.from_address(process, lookup, &displacement, symbol)) {
      frame.function = utf8(symbol->Name, symbol->NameLen < kMaxName ? symbol->NameLen : kMaxName - 1);
    }
  }
  if (library.line_from_address != nullptr) {
    IMAGEHLP_LINEW64 line = {};
    line.SizeOfStruct = sizeof(line);
    DWORD displacement = 0;
    if (library.line_from_address(process, lookup, &displacement, &line)) {
      if (line.FileName != nullptr) frame.file = utf8(line.FileName, std::wcslen(line.FileName));
      frame.line = line.LineNumber;
    }
  }
}

// The return addresses of the current thread's stack, innermost first,
// starting with the caller's own position.
std::vector<DWORD64> walk_stack() {
  constexpr std::size_t kMaxFrames = 256;
  std::vector<DWORD64> addresses;
  ULONG_PTR stack_low = 0;
  ULONG_PTR stack_high = 0;
  ::GetCurrentThreadStackLimits(&stack_low, &stack_high);
  CONTEXT context = {};
  ::RtlCaptureContext(&context);
  while (context.Rip != 0 && addresses.size() < kMaxFrames) {
    addresses.push_back(context.Rip);
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (function == nullptr) {
      // A leaf function: its return address is on top of the stack.
      if (context.Rsp < stack_low || context.Rsp + sizeof(DWORD64) > stack_high) break;
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += sizeof(DWORD64);
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher_frame = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data,
                         &establisher_frame, nullptr);
    }
    if (context.Rsp < stack_low || context.Rsp >= stack_high) break;
  }
  return addresses;
}

}  // namespace

namespace win {

// --- The program itself ------------------------------------------------------

DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size) {
  return ::GetModuleFileNameW(static_cast<::HMODULE>(module), wide(buffer), size);
}

const char16_t* GetCommandLineW() { return reinterpret_cast<const char16_t*>(::GetCommandLineW()); }

DWORD GetEnvironmentVariableW(const char16_t* name, char16_t* buffer, DWORD size) {
  return ::GetEnvironmentVariableW(wide(name), wide(buffer), size);
}

// --- Timers ------------------------------------------------------------------

HANDLE CreateWaitableTimerExW(DWORD flags, DWORD access) {
  return ::CreateWaitableTimerExW(nullptr, nullptr, flags, access);
}

BOOL SetWaitableTimer(HANDLE timer, const std::int64_t* due_time, std::int32_t period) {
  return ::SetWaitableTimer(timer, reinterpret_cast<const LARGE_INTEGER*>(due_time), period, nullptr, nullptr, FALSE);
}

// --- Raw writes --------------------------------------------------------------

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* text, int length, char16_t* wide_text,
                        int wide_length) {
  return ::MultiByteToWideChar(code_page, flags, text, length, wide(wide_text), wide_length);
}

NTSTATUS NtWriteFile(HANDLE file, IO_STATUS_BLOCK* status, const void* buffer, ULONG length) {
  return ::NtWriteFile(file, nullptr, nullptr, nullptr, reinterpret_cast<::IO_STATUS_BLOCK*>(status),
                       const_cast<void*>(buffer), length, nullptr, nullptr);
}

void ExitProcess(UINT status) { ::ExitProcess(status); }

// --- The runtime -------------------------------------------------------------

void crt_exit(int status) { std::exit(status); }

void start_runtime() {
  ::AddVectoredExceptionHandler(0, on_exception);
  ::ULONG guarantee = 20480;
  ::SetThreadStackGuarantee(&guarantee);
  using SetThreadDescriptionFunction = HRESULT WINAPI(::HANDLE, PCWSTR);
  auto* set_description =
      procedure<SetThreadDescriptionFunction>(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
  if (set_description != nullptr) set_description(::GetCurrentThread(), L"main");
}

void runtime_abort(std::string_view text) {
  write_stderr_raw(text.data(), text.size());
#if defined(_MSC_VER)
  __fastfail(7);
#else
  __asm__ volatile("int $0x29" : : "c"(7) : "memory");  // __fastfail(FAST_FAIL_FATAL_APP_EXIT)
  __builtin_unreachable();
#endif
}

std::vector<StackFrame> capture_stack_trace() {
  const std::vector<DWORD64> addresses = walk_stack();
  std::vector<StackFrame> frames;
  frames.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    StackFrame frame;
    frame.address = static_cast<std::uintptr_t>(addresses[i]);
    // A return address lies after its call; the call itself names the line.
    describe_frame(frame, i == 0 ? addresses[i] : addresses[i] - 1);
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace win
