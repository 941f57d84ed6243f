// The updater's own Windows calls, beyond those it shares with the kit
// (core/platform.h): the program itself, its timers, its standard streams'
// raw writes and how its process ends. The same kind of boundary,
// implemented by update/platform_win32.cpp and by the in-memory Windows of
// tests/host. Its constants are compared with the SDK's there, as
// core/platform.h says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform.h"

namespace win {

// Waitable timers.
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x2;
constexpr DWORD TIMER_ALL_ACCESS = 0x1F0003;

// NtWriteFile.
constexpr NTSTATUS STATUS_PENDING = 0x103;

constexpr UINT CP_UTF8 = 65001;

// The program itself.
DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size);
const char16_t* GetCommandLineW();
DWORD GetEnvironmentVariableW(const char16_t* name, char16_t* buffer, DWORD size);

// Timers. CreateWaitableTimerExW without attributes or name;
// SetWaitableTimer without completion routine, argument or resume.
HANDLE CreateWaitableTimerExW(DWORD flags, DWORD access);
BOOL SetWaitableTimer(HANDLE timer, const std::int64_t* due_time, std::int32_t period);

// Raw writes of the standard streams. NtWriteFile synchronously at the
// current position: no event, APC, offset or key.
int MultiByteToWideChar(UINT code_page, DWORD flags, const char* text, int length, char16_t* wide, int wide_length);
NTSTATUS NtWriteFile(HANDLE file, IO_STATUS_BLOCK* status, const void* buffer, ULONG length);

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
