// A new updater, shipped as update.exe.next in the install directory: staged
// through the kit, looked at by the check before the hand-over, installed by
// the watcher once the old updater has ended. Each of them takes only a
// 64-bit Windows program (client/files/executable.h) for one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/files/executable.h"
#include "core/hand_over_names.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// Why update.exe.next in the install directory is not a new updater, with
// the code of update_check_staged: ERROR_DIRECTORY_NOT_SUPPORTED,
// ERROR_BAD_EXE_FORMAT, or the code of opening or reading it. nullopt when
// there is none or it is a 64-bit Windows program.
struct NextUpdaterDefect {
  win::DWORD code;
  Path path;
  std::string why;  // "not a 64-bit Windows executable (no MZ header)", "a directory", ...
};
std::optional<NextUpdaterDefect> next_updater_defect(const Path& install_dir);

// Renames update.exe.next over update.exe once the updater has ended (a
// short retry while something still has the old file open) and writes the
// outcome to the log: "renamed ... over ...", "could not rename ...:
// {error}", or, for an update.exe.next that is not a new updater, "left
// {path} in place: {why}". Writes nothing when there is no update.exe.next.
void install_new_updater(const Path& install_dir, win::HANDLE log);

namespace kit {

win::DWORD stage_updater(const char16_t* install_dir, const char16_t* source, const unsigned char* expected_sha256);

}  // namespace kit
