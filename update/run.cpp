#include "update/run.h"

#include <optional>
#include <string>
#include <vector>

#include "update/command_line.h"
#include "update/executable_path.h"
#include "update/fatal.h"
#include "update/launch.h"
#include "core/hand_over_names.h"
#include "core/updater_lines.h"
#include "core/paths.h"
#include "update/platform.h"
#include "core/probe.h"
#include "update/staged.h"
#include "update/streams.h"
#include "core/text.h"

void run_update() {
  const Path exe = expect(executable_path(), "Could not determine current exe");
  const auto install_dir = parent_path(exe);
  if (!install_dir) fatal_stop("Exe cannot be a directory");

  const std::optional<std::u16string> argument = take_argument(split_command_line(win::GetCommandLineW(), exe));
  if (!argument) {
    const Path app = join_path(*install_dir, kDefaultAppName);
    if (!path_exists(app)) {
      write_stderr("Could not find " + to_utf8_lossy(kDefaultAppName) + " in the install directory\n");
      exit_process(1);
    }
    (void)launch_main_app(app);
    exit_process(0);
  }

  const Path app = join_path(*install_dir, *argument);
  // Tested before any rename, so a wrong name leaves the staged files untouched.
  if (!path_exists(app)) {
    write_stderr(no_app_line(to_utf8_lossy(app)) + "\n");
    exit_process(1);
  }
  // The list is complete before the first rename, so a listing failure stops the run with nothing
  // replaced.
  std::vector<Path> staged;
  collect_staged_files(*install_dir, staged);
  // A failure ends the process inside the call: earlier files stay replaced and nothing is
  // launched.
  for (const Path& file : staged) replace_staged_file(file, exe);
  (void)launch_main_app(app);
  exit_process(0);
}
