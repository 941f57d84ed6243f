// Starting update.exe without waiting for it: for tests that kill it at a
// chosen moment, hand it standard handles of their own choosing, or look
// at it while it runs.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/windows/harness.h"

namespace child {

// The three standard handles the child gets. Null entries stay null; a
// value that is no open handle (one that was closed) is passed as it is.
struct StdHandles {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

// A running (or ended) child. The process handle is kept until the object
// goes; a child still running then is killed.
class Process {
 public:
  Process() = default;
  Process(harness::Handle process, DWORD id) : process_(std::move(process)), id_(id) {}
  explicit Process(DWORD start_error) : start_error_(start_error) {}
  Process(Process&&) = default;
  Process& operator=(Process&&) = default;
  ~Process() {
    if (running()) kill();
  }

  bool started() const { return process_.valid(); }
  DWORD start_error() const { return start_error_; }
  DWORD id() const { return id_; }
  HANDLE handle() const { return process_.get(); }

  bool running() const { return started() && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

  // The exit status once it has ended within `timeout`, nothing otherwise.
  std::optional<DWORD> wait(std::chrono::milliseconds timeout) const {
    if (!started()) return std::nullopt;
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

  // TerminateProcess and wait for the end. True when the kill ended it;
  // false when it had ended by itself already.
  bool kill() const {
    const bool killed = TerminateProcess(process_.get(), kKilledStatus) != 0;
    WaitForSingleObject(process_.get(), 10000);
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return killed && code == kKilledStatus;
  }

  static constexpr DWORD kKilledStatus = 0xDEADu;

 private:
  harness::Handle process_;
  DWORD id_ = 0;
  DWORD start_error_ = 0;
};

// Starts `application` with exactly `command_line` and these standard
// handles (STARTF_USESTDHANDLES, handles inherited), and returns at once.
inline Process start(const std::wstring& application, const std::wstring& command_line, const StdHandles& handles,
                     DWORD extra_flags = 0) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = handles.in;
  startup.hStdOutput = handles.out;
  startup.hStdError = handles.err;
  std::wstring line = command_line;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | extra_flags, nullptr, nullptr, &startup, &info)) {
    return Process(GetLastError());
  }
  CloseHandle(info.hThread);
  return Process(harness::Handle(info.hProcess), info.dwProcessId);
}

// An inheritable handle on a file for a child's standard stream: NUL, a
// log file (created anew) or any device path.
inline harness::Handle open_for_child(const std::wstring& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return harness::Handle(CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                     write && path != L"NUL" ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr));
}

// How many handles a process has open, from the system's handle table
// (SystemExtendedHandleInformation; GetProcessHandleCount reports 0 under
// Wine). Nothing when the table cannot be read.
inline std::optional<std::size_t> handle_count(DWORD process_id) {
  struct Entry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG access;
    USHORT back_trace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  using Query = NTSTATUS(NTAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
  std::vector<unsigned char> buffer(1 << 20);
  NTSTATUS status = 0;
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status != kInfoLengthMismatch) break;
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) return std::nullopt;
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  std::size_t mine = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    if (table->entries[i].process_id == process_id) ++mine;
  }
  return mine;
}

}  // namespace child
