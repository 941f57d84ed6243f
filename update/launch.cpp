#include "update/launch.h"

#include <array>

#include "core/application_name.h"
#include "core/handles.h"
#include "update/platform.h"
#include "core/query.h"

namespace {

using namespace win;

struct ProcessRequest {
  Path application;
  Path command_line;
};

// The application name and command line: the quoted path for a program,
// the command processor running the script for a batch script.
Result<ProcessRequest> build_command_line(const Path& app, Path application, bool batch) {
  if (!batch) return ProcessRequest{std::move(application), u"\"" + app + u"\""};
  if (application.find(u'"') != Path::npos) {
    return Error::simple(ErrorKind::InvalidInput, "a batch script's name cannot contain a quotation mark");
  }
  auto system = query_wide_string([](char16_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
  if (!system.ok()) return system.error();
  Path command = u"cmd.exe /e:ON /v:OFF /d /c \"\"" + application + u"\"\"";
  return ProcessRequest{*system + u"\\cmd.exe", std::move(command)};
}

// An inheritable copy of a standard handle; null when there is none.
Result<UniqueHandle> duplicate_standard_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return UniqueHandle();
  UniqueHandle copy;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.put(), 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return Error::os(GetLastError());
  }
  return copy;
}

// Held from the first duplicate of a standard handle until every duplicate
// is closed again, so that launches in one process never overlap there.
SRWLOCK process_creation_lock{};

}  // namespace

Status launch_main_app(const Path& app) {
  auto application = resolve_application_name(app);
  if (!application.ok()) return application.error();
  auto batch = is_batch_script(*application);
  if (!batch.ok()) return batch.error();
  auto request = build_command_line(app, std::move(application.value()), *batch);
  if (!request.ok()) return request.error();

  // The child runs by itself: its handles close when the launch returns.
  UniqueProcessInformation child;
  BOOL created = FALSE;
  DWORD error = 0;
  {
    const ExclusiveLock lock(process_creation_lock);
    std::array<UniqueHandle, 3> handles;
    const std::array<DWORD, 3> which = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (std::size_t i = 0; i < handles.size(); ++i) {
      auto copy = duplicate_standard_handle(which[i]);
      if (!copy.ok()) return copy.error();  // the copies made so far close here, then the lock
      handles[i] = std::move(copy.value());
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (handles[0].valid() || handles[1].valid() || handles[2].valid()) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = handles[0].get();
      startup.hStdOutput = handles[1].get();
      startup.hStdError = handles[2].get();
    }
    created = CreateProcessW(request->application.c_str(), request->command_line.data(), TRUE,
                             CREATE_UNICODE_ENVIRONMENT, nullptr, &startup, child.put());
    if (!created) error = GetLastError();
    for (UniqueHandle& h : handles) h.reset();
  }
  if (!created) return Error::os(error);
  return success();
}
