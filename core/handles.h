// RAII for the handles that Windows gives out: each kind knows the value it
// holds when it holds none and its close call, so that no handle is closed
// by hand in the logic.
#pragma once

#include <utility>

#include "core/platform.h"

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

// Both handles of a process that CreateProcessW started, closed with the
// object: the process's handle first, then its thread's.
class UniqueProcessInformation {
 public:
  UniqueProcessInformation() = default;
  UniqueProcessInformation(const UniqueProcessInformation&) = delete;
  UniqueProcessInformation& operator=(const UniqueProcessInformation&) = delete;
  ~UniqueProcessInformation() { reset(); }

  // For CreateProcessW; whatever was held is closed first.
  win::PROCESS_INFORMATION* put() {
    reset();
    return &info_;
  }
  const win::PROCESS_INFORMATION& get() const { return info_; }
  // The process's handle, for the caller to keep; the thread's stays here.
  UniqueHandle take_process() { return UniqueHandle(std::exchange(info_.hProcess, nullptr)); }
  // The thread's handle, for a caller that lets a suspended process go.
  UniqueHandle take_thread() { return UniqueHandle(std::exchange(info_.hThread, nullptr)); }
  void reset() {
    UniqueHandle process(std::exchange(info_.hProcess, nullptr));
    UniqueHandle thread(std::exchange(info_.hThread, nullptr));
    process.reset();
    info_ = win::PROCESS_INFORMATION{};
  }

 private:
  win::PROCESS_INFORMATION info_{};
};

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
