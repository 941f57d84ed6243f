#include "client/stage/next_updater.h"

#include "client/base/arguments.h"
#include "client/files/file_moves.h"
#include "client/platform/platform.h"
#include "client/stage/stage.h"
#include "client/log/log_lines.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/probe.h"
#include "core/text.h"

using namespace win;

namespace {

std::string utf8(const Path& path) { return to_utf8_lossy(path); }

std::string why_not(const ExecutableCheck& checked) {
  switch (checked.code) {
    case ERROR_BAD_EXE_FORMAT:
      return "not a 64-bit Windows executable (" + checked.reason + ")";
    case ERROR_DIRECTORY_NOT_SUPPORTED:
      return checked.reason + ", not a program";
    default:
      return "cannot be read: " + render_display(Error::os(checked.code));
  }
}

}  // namespace

std::optional<NextUpdaterDefect> next_updater_defect(const Path& install_dir) {
  const Path next = join_path(install_dir, kNextUpdaterName);
  const ExecutableCheck checked = examine_executable(next);
  if (checked.code == 0 || is_missing(checked.code)) return std::nullopt;
  return NextUpdaterDefect{checked.code, next, why_not(checked)};
}

void install_new_updater(const Path& install_dir, HANDLE log) {
  const Path next = join_path(install_dir, kNextUpdaterName);
  const Path updater = join_path(install_dir, kUpdaterName);
  const ExecutableCheck checked = examine_executable(next);
  if (is_missing(checked.code)) return;
  if (checked.code != 0) {
    // The old updater still starts; a file that is none would never start again.
    append_line(log, "left " + utf8(next) + " in place: " + why_not(checked));
    return;
  }
  auto from = to_platform_path(next);
  auto to = to_platform_path(updater);
  // Something may still hold the old updater as it ends (a scanner that
  // opened it then).
  const Status renamed =
      from.ok() && to.ok()
          ? retry_while_held(
                [&] {
                  return MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
                },
                periods::kNewUpdaterRetryMs)
          : Status(Error::os(ERROR_INVALID_PARAMETER));
  if (renamed.ok()) {
    append_line(log, "renamed " + utf8(next) + " over " + utf8(updater));
    return;
  }
  append_line(log,
              "could not rename " + utf8(next) + " over " + utf8(updater) + ": " + render_display(renamed.error()));
}

namespace kit {

DWORD stage_updater(const char16_t* install_dir, const char16_t* source, const unsigned char* expected_sha256) {
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  if (auto checked = text_argument(source); !checked.ok()) return error_code(checked.error());
  const Path next = join_path(*dir, kNextUpdaterName);
  // The rename cannot replace a directory, and the watcher would not take one.
  if (auto m = probe_metadata(next); m.ok() && (m->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ERROR_DIRECTORY_NOT_SUPPORTED;
  }
  update_stage* stage = nullptr;
  const StageChecks checks{.hash = expected_sha256 != nullptr, .executable = true};
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return error_code(kit.error());
  if (const DWORD code = begin_stage(*kit, *dir, next, checks, &stage)) return code;
  return stage_from_source(stage, source, expected_sha256);
}

}  // namespace kit
