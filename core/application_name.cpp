#include "core/application_name.h"

#include <optional>

#include "core/paths.h"
#include "core/query.h"
#include "core/platform.h"

namespace {

using namespace win;

bool ends_with_ignoring_ascii_case(std::u16string_view text, std::u16string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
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

// Whether cmd.exe would expand part of a batch script's resolved name (the
// full path it is given).
bool expands_in_cmd(std::u16string_view application) { return application.find(u'%') != std::u16string_view::npos; }

// The application name and command line: the quoted path for a program,
// the command processor running the script for a batch script.
Result<LaunchRequest> build_command_line(const Path& app, Path application, bool batch, std::u16string_view arguments) {
  const Path after = arguments.empty() ? Path() : u" " + Path(arguments);
  if (!batch) return LaunchRequest{std::move(application), u"\"" + app + u"\"" + after};
  if (application.find(u'"') != Path::npos) {
    return Error::simple(ErrorKind::InvalidInput, "a batch script's name cannot contain a quotation mark");
  }
  if (expands_in_cmd(application)) {
    return Error::simple(ErrorKind::InvalidInput,
                         "a batch script's path cannot hold a %: cmd.exe would expand the %...% in its name");
  }
  auto system = query_wide_string([](char16_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
  if (!system.ok()) return system.error();
  Path command = u"cmd.exe /e:ON /v:OFF /d /c \"\"" + application + u"\"" + after + u"\"";
  return LaunchRequest{*system + u"\\cmd.exe", std::move(command)};
}

}  // namespace

Result<Path> resolve_application_name(const Path& app) {
  const bool verbatim = app.starts_with(kVerbatimPrefix);
  // Windows takes a slash in a verbatim path as an ordinary character, so there it does not end
  // the path.
  const auto separator = [&](char16_t c) { return verbatim ? c == u'\\' : is_separator(c); };
  if (app.empty() || separator(app.back())) {
    return Error::simple(ErrorKind::InvalidInput, "program path has no file name");
  }
  const bool has_exe = ends_with_ignoring_ascii_case(app, u".exe");
  const bool has_separator = app.find_first_of(u"\\/") != Path::npos;
  if (has_separator) {
    if (has_exe) return to_launch_path(app);
    // The suffix is tried even after another extension: dir\tool.v2 gives dir\tool.v2.exe when
    // that exists, and otherwise stays as it is.
    if (auto with_exe = existing(app + u".exe")) return std::move(*with_exe);
    return to_launch_path(app);
  }
  // A bare name (such as a drive-relative D:mirn.exe) must exist as it is.
  const Path candidate = app.find(u'.') == Path::npos ? app + u".exe" : app;
  // A dot in the name prevents the suffix here: tool is looked up as tool.exe, tool.v2 unchanged.
  if (auto found = existing(candidate)) return std::move(*found);
  return Error::simple(ErrorKind::NotFound, "program not found");
}

Result<bool> is_batch_script(const Path& application) {
  const auto has_batch_extension = [](std::u16string_view name) {
    return ends_with_ignoring_ascii_case(name, u".bat") || ends_with_ignoring_ascii_case(name, u".cmd");
  };
  // Windows does not normalize prefixed paths, so their ending counts as written. Other paths can
  // change: "run.bat." loses its last dot and then ends in .bat.
  if (has_verbatim_or_nt_prefix(application)) return has_batch_extension(application);
  auto full = full_path_name(application);
  if (!full.ok()) return full.error();
  return has_batch_extension(*full);
}

Result<bool> is_expanding_batch_script(const Path& app) {
  auto application = resolve_application_name(app);
  if (!application.ok()) return application.error();
  auto batch = is_batch_script(*application);
  if (!batch.ok()) return batch.error();
  return *batch && expands_in_cmd(*application);
}

Result<LaunchRequest> launch_request(const Path& app, std::u16string_view arguments) {
  auto application = resolve_application_name(app);
  if (!application.ok()) return application.error();
  auto batch = is_batch_script(*application);
  if (!batch.ok()) return batch.error();
  return build_command_line(app, std::move(application.value()), *batch, arguments);
}
