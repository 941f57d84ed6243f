#include "update/run.h"

#include <string>
#include <vector>

#include "update/command_line.h"
#include "update/errors.h"
#include "update/fatal.h"
#include "update/launch.h"
#include "update/paths.h"
#include "update/probe.h"
#include "update/query.h"
#include "update/staged.h"
#include "update/streams.h"
#include "update/text.h"

namespace {

constexpr std::u16string_view kDefaultApp = u"mirn.exe";

// An element of the command line as UTF-8: a required conversion, so an
// element that is not valid Unicode stops the run.
std::string required_utf8(const std::u16string& element, SourceLocation where = SourceLocation::current()) {
  auto text = to_utf8_strict(element);
  if (!text) fatal_stop("required result was an error: " + quote_wide(element), where);
  return std::move(*text);
}

// The first argument, if there is one. The program name is converted too
// (and must be valid), though it is never used; later arguments are ignored.
bool take_argument(const std::vector<std::u16string>& args) {
  required_utf8(args[0]);
  if (args.size() < 2) return false;
  required_utf8(args[1]);
  return true;
}

}  // namespace

Result<Path> executable_path() {
  return query_wide_string(
      [](char16_t* buffer, win::DWORD size) { return win::GetModuleFileNameW(nullptr, buffer, size); });
}

void run_update() {
  const Path exe = expect(executable_path(), "Could not determine current exe");
  const auto install_dir = parent_path(exe);
  if (!install_dir) fatal_stop("Exe cannot be a directory");

  const std::vector<std::u16string> args = split_command_line(win::GetCommandLineW());
  if (!take_argument(args)) {
    const Path app = join_path(*install_dir, kDefaultApp);
    if (!path_exists(app)) {
      write_stderr("Could not find mirn.exe in the install directory\n");
      exit_process(1);
    }
    (void)launch_main_app(app);
    exit_process(0);
  }

  const Path app = join_path(*install_dir, args[1]);
  if (!path_exists(app)) {
    write_stderr("Main app does not exist: " + to_utf8_lossy(app) + "\n");
    exit_process(1);
  }
  std::vector<Path> staged;
  collect_staged_files(*install_dir, staged);
  for (const Path& file : staged) replace_staged_file(file);
  (void)launch_main_app(app);
  exit_process(0);
}
