#include "update/launch.h"

#include <array>

#include "update/paths.h"
#include "update/query.h"

namespace {

using namespace win;

bool ends_with_ignoring_ascii_case(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// The launch path form of a candidate, when it names something that exists.
std::optional<Path> existing(std::u16string_view candidate) {
  auto converted = to_launch_path(candidate);
  if (!converted.ok()) return std::nullopt;
  if (GetFileAttributesW(converted->c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return std::move(converted.value());
}

bool has_verbatim_or_nt_prefix(std::u16string_view path) {
  return path.starts_with(kVerbatimPrefix) || path.starts_with(kNtPrefix);
}

// The application name and command line: the quoted path for a program,
// the command processor running the script for a batch script.
Result<LaunchRequest> build_command_line(const Path& app, Path application, bool batch, std::u16string_view arguments) {
  const Path after = arguments.empty() ? Path() : u" " + Path(arguments);
  if (!batch) return LaunchRequest{std::move(application), u"\"" + app + u"\"" + after};
  if (application.find(u'"') != Path::npos) {
    return Error::simple(ErrorKind::InvalidInput, "a batch script's name cannot contain a quotation mark");
  }
  auto system = query_wide_string([](char16_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
  if (!system.ok()) return system.error();
  Path command = u"cmd.exe /e:ON /v:OFF /d /c \"\"" + application + u"\"" + after + u"\"";
  return LaunchRequest{*system + u"\\cmd.exe", std::move(command)};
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

// What CreateProcessW runs for the main-application path.
Result<Path> resolve_application_name(const Path& app) {
  const bool verbatim = app.starts_with(kVerbatimPrefix);
  const auto separator = [&](char16_t c) { return verbatim ? c == u'\\' : is_separator(c); };
  if (app.empty() || separator(app.back())) {
    return Error::simple(ErrorKind::InvalidInput, "program path has no file name");
  }
  const bool has_exe = ends_with_ignoring_ascii_case(app, u".exe");
  const bool has_separator = app.find_first_of(u"\\/") != Path::npos;
  if (has_separator) {
    if (has_exe) return to_launch_path(app);
    if (auto with_exe = existing(app + u".exe")) return std::move(*with_exe);
    return to_launch_path(app);
  }
  // A bare name (such as a drive-relative D:mirn.exe) must exist as it is.
  const Path candidate = app.find(u'.') == Path::npos ? app + u".exe" : app;
  if (auto found = existing(candidate)) return std::move(*found);
  return Error::simple(ErrorKind::NotFound, "program not found");
}

// Whether the application name names a batch script (.bat or .cmd).
Result<bool> is_batch_script(const Path& application) {
  const auto has_batch_extension = [](std::u16string_view name) {
    return ends_with_ignoring_ascii_case(name, u".bat") || ends_with_ignoring_ascii_case(name, u".cmd");
  };
  if (has_verbatim_or_nt_prefix(application)) return has_batch_extension(application);
  auto full = full_path_name(application);
  if (!full.ok()) return full.error();
  return has_batch_extension(*full);
}

Result<LaunchRequest> launch_request(const Path& app, std::u16string_view arguments) {
  auto application = resolve_application_name(app);
  if (!application.ok()) return application.error();
  auto batch = is_batch_script(*application);
  if (!batch.ok()) return batch.error();
  return build_command_line(app, std::move(application.value()), *batch, arguments);
}

Status launch_main_app(const Path& app) {
  auto request = launch_request(app);
  if (!request.ok()) return request.error();

  PROCESS_INFORMATION info{};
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
                             CREATE_UNICODE_ENVIRONMENT, &startup, &info);
    if (!created) error = GetLastError();
    for (UniqueHandle& h : handles) h.reset();
  }
  if (!created) return Error::os(error);
  // The child runs by itself: its process handle is closed first, then its
  // thread's.
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  process.reset();
  thread.reset();
  return success();
}
