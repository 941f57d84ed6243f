#include "client/hand_over/process.h"

#include <cstddef>
#include <vector>

#include "client/platform/platform.h"

using namespace win;

namespace {

// An attribute list whose one attribute is the list of handles the child
// inherits; deleted with the object.
class InheritList {
 public:
  InheritList(const HANDLE* handles, std::size_t count) : handles_(handles), count_(count) {}
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialized_) DeleteProcThreadAttributeList(storage_.data());
  }

  Status build() {
    std::size_t size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, &size);
    if (size == 0) return Error::os(GetLastError());
    storage_.resize((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    if (!InitializeProcThreadAttributeList(storage_.data(), 1, &size)) return Error::os(GetLastError());
    initialized_ = true;
    if (!UpdateProcThreadAttribute(storage_.data(), PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                   count_ * sizeof(HANDLE))) {
      return Error::os(GetLastError());
    }
    return success();
  }
  void* get() { return storage_.data(); }

 private:
  const HANDLE* handles_;
  std::size_t count_;
  std::vector<std::max_align_t> storage_;
  bool initialized_ = false;
};

// An inheritable duplicate of the log, for the child's standard handles;
// none without a log.
Result<UniqueHandle> inheritable_log(HANDLE log) {
  UniqueHandle inheritable;
  if (log == nullptr) return inheritable;
  if (!DuplicateHandle(GetCurrentProcess(), log, GetCurrentProcess(), inheritable.put(), 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return Error::os(GetLastError());
  }
  return inheritable;
}

}  // namespace

Path quote_argument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) return Path(argument);
  Path quoted = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, u'\\');
  return quoted + u"\"";
}

Result<bool> in_job() {
  BOOL result = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), &result)) return Error::os(GetLastError());
  return result != FALSE;
}

Result<UniqueHandle> start_process(const ProcessStart& start) {
  auto inheritable = inheritable_log(start.log);
  if (!inheritable.ok()) return inheritable.error();
  const UniqueHandle& log = *inheritable;
  const HANDLE log_handle = log.get();
  if (!start.inherited.empty() && !log.valid()) return Error::os(ERROR_INVALID_PARAMETER);
  std::vector<HANDLE> handles{log_handle};
  handles.insert(handles.end(), start.inherited.begin(), start.inherited.end());
  InheritList inherit(handles.data(), handles.size());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  // Standard handles of our choosing, null where there is no log: none of
  // the caller's reaches the updater.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = log_handle;
  startup.StartupInfo.hStdError = log_handle;
  DWORD flags = (start.detached ? DETACHED_PROCESS : CREATE_NO_WINDOW) |
                (start.breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0) | (start.job != nullptr ? CREATE_SUSPENDED : 0);
  if (log.valid()) {
    if (auto built = inherit.build(); !built.ok()) return built.error();
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = inherit.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  Path command_line = start.command_line;
  UniqueProcessInformation child;
  if (!CreateProcessW(start.application.c_str(), command_line.data(), log.valid() ? TRUE : FALSE, flags,
                      start.current_directory.c_str(), &startup.StartupInfo, child.put())) {
    const DWORD code = GetLastError();
    return Error::os(start.breakaway && code == ERROR_ACCESS_DENIED ? ERROR_PROCESS_IN_JOB : code);
  }
  if (start.job != nullptr) {
    // A process that cannot join its job never runs a single instruction.
    if (!AssignProcessToJobObject(start.job, child.get().hProcess) ||
        (start.suspended_thread == nullptr && ResumeThread(child.get().hThread) == static_cast<DWORD>(-1))) {
      const DWORD code = GetLastError();
      TerminateProcess(child.get().hProcess, code);
      return Error::os(code);
    }
  }
  if (start.job != nullptr && start.suspended_thread != nullptr) *start.suspended_thread = child.take_thread();
  return child.take_process();
}
