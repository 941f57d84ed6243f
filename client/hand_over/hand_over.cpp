#include "client/hand_over/hand_over.h"

#include <optional>

#include "client/base/arguments.h"
#include "client/check/check.h"
#include "client/log/log_file.h"
#include "client/platform/platform.h"
#include "client/store/install_lock.h"
#include "client/store/pending.h"
#include "core/hand_over_names.h"
#include "core/paths.h"
#include "core/probe.h"

using namespace win;

Result<ProcessStart> updater_start(const Path& install_dir, std::u16string_view app_name) {
  const Path updater = join_path(install_dir, kUpdaterName);
  auto m = probe_metadata(updater);
  if (!m.ok() || (m->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error::os(ERROR_FILE_NOT_FOUND);
  auto application = to_launch_path(updater);
  if (!application.ok()) return application.error();
  auto directory = to_launch_path(install_dir);
  if (!directory.ok()) return directory.error();
  ProcessStart start;
  // A path holds no quotation mark: quoting it needs no escapes.
  start.command_line = u"\"" + *application + u"\"";
  if (!app_name.empty()) start.command_line += u" " + quote_argument(app_name);
  start.application = std::move(application.value());
  start.current_directory = std::move(directory.value());
  return start;
}

namespace kit {

DWORD hand_over(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path) {
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  auto app = application_name(app_name);
  if (!app.ok()) return error_code(app.error());
  if (auto refused = expanding_application(*dir, *app)) return refused->code;
  std::optional<Path> log_name;
  if (log_path != nullptr) {
    auto full = path_argument(log_path);
    if (!full.ok()) return error_code(full.error());
    log_name = std::move(full.value());
  }
  auto start = updater_start(*dir, *app);
  if (!start.ok()) return error_code(start.error());
  // New and dropped files are the watcher's to place and delete: without
  // it the updater would leave the install half new.
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return error_code(kit.error());
  // A watched update runs: a second updater would go beneath it.
  if (const DWORD busy = busy_while_watched(*kit)) return busy;
  auto pending = any_pending_records(*kit);
  if (!pending.ok()) return error_code(pending.error());
  if (*pending) return ERROR_NOT_SUPPORTED;
  auto job = in_job();
  if (!job.ok()) return error_code(job.error());
  UniqueFile log;
  if (log_name) {
    auto opened = open_hand_over_log(*log_name);
    if (!opened.ok()) return error_code(opened.error());
    log = std::move(opened.value());
  }
  start->log = log.valid() ? log.get() : nullptr;
  start->breakaway = *job;
  auto process = start_process(*start);
  return process.ok() ? 0 : error_code(process.error());
}

}  // namespace kit
