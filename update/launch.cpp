#include "update/launch.h"

#include <array>

#include "core/application_name.h"
#include "core/handles.h"
#include "update/platform.h"

namespace {

using namespace win;

// An inheritable copy of a standard handle; null when there is none.
Result<UniqueHandle> duplicate_standard_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return UniqueHandle();
  UniqueHandle copy;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Error::os(GetLastError());
  }
  return copy;
}

// Held from the first duplicate of a standard handle until every duplicate
// is closed again, so that launches in one process never overlap there.
SRWLOCK process_creation_lock{};

}  // namespace

Status launch_main_app(const Path& app) {
  auto request = launch_request(app);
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
