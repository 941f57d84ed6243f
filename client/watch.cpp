#include "client/watch.h"

#include <cstdio>

#include "client/arguments.h"
#include "client/hand_over.h"
#include "client/holders.h"
#include "client/next_updater.h"
#include "client/platform.h"
#include "core/errors.h"
#include "core/application_name.h"
#include "core/listing.h"
#include "core/paths.h"
#include "core/probe.h"
#include "core/text.h"

using namespace win;

namespace {

constexpr std::string_view kReplacing = "Replacing ";
constexpr std::string_view kWith = " with ";
// How often the watcher looks at the updater and its log, and how long the
// log may stay silent before it says what the updater waits for.
constexpr DWORD kPollMs = 200;
constexpr ULONGLONG kSilenceMs = 10'000;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string utf8(const Path& path) { return to_utf8_lossy(path); }

// Follows the log while the updater runs (without a reader it only waits):
// remembers the last target it announced, and every kSilenceMs without a
// new line says that it still waits for it. Returns when the updater's
// process has ended, or the error of a wait that failed.
Status follow(HANDLE updater, LogReader* reader, HANDLE writer) {
  std::optional<std::string> target;
  ULONGLONG last_line = GetTickCount64();
  for (;;) {
    const DWORD waited = WaitForSingleObject(updater, kPollMs);
    if (waited == WAIT_FAILED) return Error::os(GetLastError());
    if (reader != nullptr) {
      reader->read_lines([&](std::string_view line) {
        last_line = GetTickCount64();
        if (auto t = replaced_target(line)) target = std::move(t);
      });
    }
    if (waited != WAIT_TIMEOUT) return success();
    if (target && GetTickCount64() - last_line >= kSilenceMs) {
      append_line(writer, "still waiting for " + *target + describe_holders(to_utf16(*target)));
      last_line = GetTickCount64();
    }
  }
}

// Starts the application as the updater would have (the same rules for a
// program and for a batch script), with --update-failed=N as its one
// argument.
void restart_application(const Path& install_dir, std::u16string_view app_name, const std::string& status,
                         HANDLE log) {
  const Path app = join_path(install_dir, app_name.empty() ? std::u16string_view(u"mirn.exe") : app_name);
  auto request = launch_request(app, u"--update-failed=" + to_utf16(status));
  auto directory = to_launch_path(install_dir);
  if (!request.ok() || !directory.ok()) {
    append_line(log, "could not start " + utf8(app) + ": " +
                         render_display(request.ok() ? directory.error() : request.error()));
    return;
  }
  UpdaterStart start;
  start.application = std::move(request->application);
  start.command_line = std::move(request->command_line);
  start.current_directory = std::move(directory.value());
  start.log = log;
  auto started = start_updater(start);
  if (!started.ok()) append_line(log, "could not start " + utf8(app) + ": " + render_display(started.error()));
}

// The updater's status is not known: the line that says why, and the
// application back with the code of what failed.
int give_up(const Path& install_dir, std::u16string_view app_name, const std::string& why, const Error& error,
            HANDLE log) {
  append_line(log, why + ": " + render_display(error));
  restart_application(install_dir, app_name, std::to_string(error_code(error)), log);
  return 1;
}

// The updater as the plain hand-over starts it, with the log.
Result<UniqueHandle> start_updater_logging_to(const Path& install_dir, std::u16string_view app_name, HANDLE log) {
  auto start = updater_start(install_dir, app_name);
  if (!start.ok()) return start.error();
  start->log = log;
  return start_updater(*start);
}

}  // namespace

std::string render_exit_status(DWORD status) {
  if (status < 0x80000000u) return std::to_string(status);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::optional<std::string> replaced_target(std::string_view line) {
  if (!line.starts_with(kReplacing)) return std::nullopt;
  line.remove_prefix(kReplacing.size());
  for (std::size_t at = line.find(kWith); at != std::string_view::npos; at = line.find(kWith, at + 1)) {
    const std::string_view staged = line.substr(0, at);
    const std::string_view target = line.substr(at + kWith.size());
    const std::size_t name_at = staged.find_last_of("\\/") + 1;  // npos + 1 is 0
    if (staged.size() < name_at + kStagingPrefix.size() || staged.substr(name_at, kStagingPrefix.size()) != kStagingPrefix) {
      continue;
    }
    if (target.size() + kStagingPrefix.size() == staged.size() && target.substr(0, name_at) == staged.substr(0, name_at) &&
        target.substr(name_at) == staged.substr(name_at + kStagingPrefix.size())) {
      return std::string(target);
    }
  }
  return std::nullopt;
}

Result<LogReader> LogReader::at_end(HANDLE log) {
  UniqueFile file(ReOpenFile(log, GENERIC_READ, kShareAll, 0));
  if (!file.valid()) return Error::os(GetLastError());
  std::int64_t end = 0;
  if (!SetFilePointerEx(file.get(), 0, &end, FILE_END)) return Error::os(GetLastError());
  if (end == 0) return LogReader(std::move(file));
  // From the last byte on, passed over up to its line feed: that is the
  // last one itself when the log ends with a whole line.
  if (!SetFilePointerEx(file.get(), end - 1, nullptr, FILE_BEGIN)) return Error::os(GetLastError());
  return LogReader(std::move(file), true);
}

bool append_line(HANDLE log, std::string_view line) {
  std::string text(line);
  text += '\n';
  DWORD written = 0;
  return WriteFile(log, text.data(), static_cast<DWORD>(text.size()), &written) && written == text.size();
}

int run_watcher(const Path& install_dir, std::u16string_view app_name, HANDLE log) {
  // What the log held before this run is not the updater's. Without a
  // reader the watcher still waits for the updater and reports its end.
  auto reader = LogReader::at_end(log);
  if (!reader.ok()) append_line(log, "could not read the log: " + render_display(reader.error()));

  auto updater = start_updater_logging_to(install_dir, app_name, log);
  if (!updater.ok()) {
    return give_up(install_dir, app_name, "could not start the updater in " + utf8(install_dir), updater.error(), log);
  }
  if (Status ended = follow(updater->get(), reader.ok() ? &reader.value() : nullptr, log); !ended.ok()) {
    return give_up(install_dir, app_name, "could not wait for the updater", ended.error(), log);
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(updater->get(), &code)) {
    return give_up(install_dir, app_name, "could not read the updater's exit status", Error::os(GetLastError()), log);
  }
  updater->reset();
  const std::string status = render_exit_status(code);
  append_line(log, "updater exit status: " + status);
  install_new_updater(install_dir, log);
  if (code != 0) restart_application(install_dir, app_name, status, log);
  return 0;
}
