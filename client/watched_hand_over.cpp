// Starting a watched hand-over: the check, then a copy of the kit's command
// outside the install directory that watches the updater (client/watch.h).
#include <vector>

#include "client/arguments.h"
#include "client/check.h"
#include "client/hand_over.h"
#include "client/kit.h"
#include "client/platform.h"
#include "client/sha256.h"
#include "client/target.h"
#include "client/watch.h"
#include "update/listing.h"
#include "update/paths.h"
#include "update/probe.h"
#include "update/query.h"

using namespace win;

namespace {

constexpr std::u16string_view kCommand = u"update-stage.exe";
constexpr int kNameAttempts = 8;
constexpr std::size_t kCopyPiece = 1 << 16;

// Copies of earlier watched hand-overs whose watchers have ended; one still
// running cannot be deleted and stays for the next time.
void remove_stale_copies(const Path& directory) {
  auto listing = list_directory(directory);
  if (!listing.ok()) return;
  while (auto entry = next_entry(*listing)) {
    if (!entry->ok()) return;
    const Entry& e = entry->value();
    if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !is_watcher_name(e.name)) continue;
    if (auto path = to_platform_path(join_path(directory, e.name)); path.ok()) DeleteFileW(path->c_str());
  }
}

Status copy_content(HANDLE from, HANDLE to) {
  std::vector<char> buffer(kCopyPiece);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) return Error::os(GetLastError());
    if (read == 0) return success();
    DWORD written = 0;
    if (!WriteFile(to, buffer.data(), read, &written)) return Error::os(GetLastError());
    if (written != read) return Error::os(ERROR_WRITE_FAULT);
  }
}

// The watcher's copy of the command, and a handle that keeps it from being
// renamed, deleted or replaced until the watcher runs from it.
struct WatcherCopy {
  Path path;  // platform form
  UniqueFile guard;
};

Result<WatcherCopy> copy_command(const Path& source, const Path& directory) {
  auto from_path = to_platform_path(source);
  if (!from_path.ok()) return from_path.error();
  UniqueFile from(CreateFileW(from_path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN));
  if (!from.valid()) return Error::os(GetLastError());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto random = random_number();
    if (!random.ok()) return random.error();
    auto path = to_platform_path(join_path(directory, watcher_name(*random)));
    if (!path.ok()) return path.error();
    UniqueFile to(CreateFileW(path->c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
    if (!to.valid()) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return Error::os(GetLastError());
    }
    Status copied = copy_content(from.get(), to.get());
    // Read access only, and no delete sharing: the process can start from
    // the file, and nobody can swap it for another one in between.
    WatcherCopy copy{*path, UniqueFile()};
    if (copied.ok()) {
      copy.guard = UniqueFile(CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL));
      if (!copy.guard.valid()) copied = Error::os(GetLastError());
    }
    to.reset();
    if (!copied.ok()) {
      copy.guard.reset();
      DeleteFileW(path->c_str());
      return copied.error();
    }
    return copy;
  }
  return Error::os(ERROR_FILE_EXISTS);
}

Result<UpdaterStart> watcher_start(const Path& install_dir, std::u16string_view app_name, const Path& log,
                                   const Path& copy, const Path& directory) {
  auto application = to_launch_path(copy);
  if (!application.ok()) return application.error();
  auto current = to_launch_path(directory);
  if (!current.ok()) return current.error();
  UpdaterStart start;
  start.command_line = quote_argument(*application) + u" watch " + quote_argument(install_dir) + u" " +
                       quote_argument(app_name) + u" " + quote_argument(log);
  start.application = std::move(application.value());
  start.current_directory = std::move(current.value());
  return start;
}

// The arguments of both ends of a watched hand-over, checked.
struct WatchArguments {
  Path install_dir;
  std::u16string_view app_name;
  Path log;
};

Result<WatchArguments> watch_arguments(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path) {
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return dir.error();
  auto app = text_argument(app_name, true);
  if (!app.ok()) return app.error();
  auto log = text_argument(log_path);
  if (!log.ok()) return log.error();
  return WatchArguments{std::move(dir.value()), *app, Path(*log)};
}

}  // namespace

namespace kit {

DWORD hand_over_watched(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path) {
  auto args = watch_arguments(install_dir, app_name, log_path);
  if (!args.ok()) return error_code(args.error());
  const Path& dir = args->install_dir;
  // The log is given to the watcher by its full name: the watcher runs in
  // another directory.
  auto log_full =
      query_wide_string([&](char16_t* buffer, DWORD size) { return GetFullPathNameW(args->log.c_str(), size, buffer); });
  if (!log_full.ok()) return error_code(log_full.error());

  if (auto problem = find_staging_problem(dir, args->app_name)) return problem->code;
  if (auto updater = updater_start(dir, args->app_name); !updater.ok()) return error_code(updater.error());
  const Path command = join_path(dir, kCommand);
  if (auto m = probe_metadata(command); !m.ok() || (m->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ERROR_FILE_NOT_FOUND;
  }

  auto temp = query_wide_string([](char16_t* buffer, DWORD size) { return GetTempPathW(size, buffer); });
  if (!temp.ok()) return error_code(temp.error());
  remove_stale_copies(*temp);
  auto copy = copy_command(command, *temp);
  if (!copy.ok()) return error_code(copy.error());
  auto start = watcher_start(dir, args->app_name, *log_full, copy->path, *temp);
  Result<UniqueHandle> watcher = start.ok() ? start_updater(*start) : Result<UniqueHandle>(start.error());
  copy->guard.reset();
  if (!watcher.ok()) {
    DeleteFileW(copy->path.c_str());
    return error_code(watcher.error());
  }
  return 0;
}

DWORD watch(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path) {
  auto args = watch_arguments(install_dir, app_name, log_path);
  if (!args.ok()) return error_code(args.error());
  return static_cast<DWORD>(run_watcher(args->install_dir, args->app_name, args->log));
}

}  // namespace kit
