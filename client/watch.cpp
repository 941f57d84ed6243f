#include "client/watch.h"

#include <cstdio>

#include "client/hand_over.h"
#include "client/holders.h"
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
// How long a new updater's rename is retried while something still holds
// the old one (a scanner that opened it as the old process ended).
constexpr int kRenameAttempts = 100;
constexpr DWORD kRenamePauseMs = 100;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<UniqueFile> open_log(const Path& log, DWORD access, DWORD disposition) {
  auto converted = to_platform_path(log);
  if (!converted.ok()) return converted.error();
  UniqueFile file(CreateFileW(converted->c_str(), access, kShareAll, disposition, FILE_ATTRIBUTE_NORMAL));
  if (!file.valid()) return Error::os(GetLastError());
  return file;
}

std::string utf8(const Path& path) { return to_utf8_lossy(path); }

// Follows the log while the updater runs: remembers the last target it
// announced, and every kSilenceMs without a new line says that it still
// waits for it. Returns when the updater's process has ended.
void follow(HANDLE updater, LogReader& reader, HANDLE writer) {
  std::optional<std::string> target;
  ULONGLONG last_line = GetTickCount64();
  for (;;) {
    const DWORD waited = WaitForSingleObject(updater, kPollMs);
    reader.read_lines([&](std::string_view line) {
      last_line = GetTickCount64();
      if (auto t = replaced_target(line)) target = std::move(t);
    });
    if (waited != WAIT_TIMEOUT) return;
    if (target && GetTickCount64() - last_line >= kSilenceMs) {
      append_line(writer, "still waiting for " + *target + describe_holders(to_utf16(*target)));
      last_line = GetTickCount64();
    }
  }
}

// Renames update.exe.next over update.exe once the updater has ended; a
// short retry while something still has the old file open.
void install_new_updater(const Path& install_dir, HANDLE writer) {
  const Path next = join_path(install_dir, u"update.exe.next");
  auto m = probe_metadata(next);
  if (!m.ok() || (m->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  const Path updater = join_path(install_dir, u"update.exe");
  auto from = to_platform_path(next);
  auto to = to_platform_path(updater);
  DWORD code = ERROR_INVALID_PARAMETER;
  if (from.ok() && to.ok()) {
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
      if (MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        append_line(writer, "renamed " + utf8(next) + " over " + utf8(updater));
        return;
      }
      code = GetLastError();
      if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
      Sleep(kRenamePauseMs);
    }
  }
  append_line(writer, "could not rename " + utf8(next) + " over " + utf8(updater) + ": " +
                          render_display(Error::os(code)));
}

// Starts the application as the updater would have, with
// --update-failed=N as its one argument.
void restart_application(const Path& install_dir, std::u16string_view app_name, const std::string& status,
                         const Path& log, HANDLE writer) {
  const Path app = join_path(install_dir, app_name.empty() ? std::u16string_view(u"mirn.exe") : app_name);
  // The program the updater would run for that name (".exe" added when
  // that file exists).
  auto application = resolve_application_name(app);
  auto directory = to_launch_path(install_dir);
  if (!application.ok() || !directory.ok()) {
    append_line(writer, "could not start " + utf8(app) + ": " +
                            render_display(application.ok() ? directory.error() : application.error()));
    return;
  }
  UpdaterStart start;
  // The command line names the application as the updater's does.
  start.command_line = u"\"" + app + u"\" --update-failed=" + to_utf16(status);
  start.application = std::move(application.value());
  start.current_directory = std::move(directory.value());
  start.log = log;
  auto started = start_updater(start);
  if (!started.ok()) append_line(writer, "could not start " + utf8(app) + ": " + render_display(started.error()));
}

// The updater as the plain hand-over starts it, with the log.
Result<UniqueHandle> start_updater_logging_to(const Path& install_dir, std::u16string_view app_name, const Path& log) {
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

bool LogReader::fill() {
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file_.get(), buffer, sizeof buffer, &read)) return false;
    if (read == 0) return true;
    pending_.append(buffer, read);
  }
}

bool append_line(HANDLE log, std::string_view line) {
  std::string text(line);
  text += '\n';
  DWORD written = 0;
  return WriteFile(log, text.data(), static_cast<DWORD>(text.size()), &written) && written == text.size();
}

int run_watcher(const Path& install_dir, std::u16string_view app_name, const Path& log) {
  auto writer = open_log(log, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!writer.ok()) return 1;
  auto reading = open_log(log, GENERIC_READ, OPEN_EXISTING);
  if (!reading.ok()) {
    append_line(writer->get(), "could not read " + utf8(log) + ": " + render_display(reading.error()));
    return 1;
  }
  // What the log held before this run is not the updater's.
  LogReader reader(std::move(reading.value()));
  reader.read_lines([](std::string_view) {});

  auto updater = start_updater_logging_to(install_dir, app_name, log);
  if (!updater.ok()) {
    append_line(writer->get(), "could not start the updater in " + utf8(install_dir) + ": " +
                                   render_display(updater.error()));
    return 1;
  }
  follow(updater->get(), reader, writer->get());

  DWORD code = 0;
  const std::string status = GetExitCodeProcess(updater->get(), &code) ? render_exit_status(code) : std::string("unknown");
  updater->reset();
  append_line(writer->get(), "updater exit status: " + status);
  install_new_updater(install_dir, writer->get());
  if (status != "0") restart_application(install_dir, app_name, status, log, writer->get());
  return 0;
}
