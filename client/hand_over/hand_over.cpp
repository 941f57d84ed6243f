#include "client/hand_over/hand_over.h"

#include <optional>
#include <vector>

#include "client/base/arguments.h"
#include "client/api/kit.h"
#include "client/log/log_file.h"
#include "client/store/pending.h"
#include "client/platform/platform.h"
#include "core/hand_over_names.h"
#include "core/paths.h"
#include "core/probe.h"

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

Result<ProcessStart> updater_start(const Path& install_dir, std::u16string_view app_name) {
  const Path updater = join_path(install_dir, kUpdaterName);
  auto m = probe_metadata(updater);
  if (!m.ok() || (m->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error::os(ERROR_FILE_NOT_FOUND);
  auto application = to_launch_path(updater);
  if (!application.ok()) return application.error();
  auto directory = to_launch_path(install_dir);
  if (!directory.ok()) return directory.error();
  ProcessStart start;
  // A path holds no quotation mark: quoting it needs no escapes.
  start.command_line = u"\"" + *application + u"\"";
  if (!app_name.empty()) start.command_line += u" " + quote_argument(app_name);
  start.application = std::move(application.value());
  start.current_directory = std::move(directory.value());
  return start;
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
        ResumeThread(child.get().hThread) == static_cast<DWORD>(-1)) {
      const DWORD code = GetLastError();
      TerminateProcess(child.get().hProcess, code);
      return Error::os(code);
    }
  }
  return child.take_process();
}

namespace kit {

DWORD hand_over(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path) {
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  auto app = application_name(app_name);
  if (!app.ok()) return error_code(app.error());
  std::optional<Path> log_name;
  if (log_path != nullptr) {
    auto full = path_argument(log_path);
    if (!full.ok()) return error_code(full.error());
    log_name = std::move(full.value());
  }
  auto start = updater_start(*dir, *app);
  if (!start.ok()) return error_code(start.error());
  // New and dropped files are the watcher's to place and delete: without
  // it the updater would leave the install half new.
  auto pending = any_pending_records(*dir);
  if (!pending.ok()) return error_code(pending.error());
  if (*pending) return ERROR_NOT_SUPPORTED;
  auto job = in_job();
  if (!job.ok()) return error_code(job.error());
  UniqueFile log;
  if (log_name) {
    auto opened = open_hand_over_log(*log_name);
    if (!opened.ok()) return error_code(opened.error());
    log = std::move(opened.value());
  }
  start->log = log.valid() ? log.get() : nullptr;
  start->breakaway = *job;
  auto process = start_process(*start);
  return process.ok() ? 0 : error_code(process.error());
}

}  // namespace kit
