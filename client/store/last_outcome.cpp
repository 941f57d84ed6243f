// How the last watched update ended, for the application: the outcome file
// that the watcher (or a recovery) wrote, as the C interface gives it.
#include "client/base/arguments.h"
#include "client/api/kit.h"
#include "client/store/outcome.h"
#include "client/platform/platform.h"

using namespace win;

namespace kit {

DWORD last_outcome(const char16_t* install_dir, LastOutcome* outcome) {
  if (outcome == nullptr) return ERROR_INVALID_PARAMETER;
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  auto read = read_outcome(*dir);
  if (!read.ok()) {
    const DWORD code = error_code(read.error());
    return code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code;
  }
  LastOutcome last;
  last.result = static_cast<std::uint32_t>(read->result);
  last.recovered = read->recovered;
  last.has_status = read->status.has_value();
  last.status = read->status.value_or(0);
  last.error_code = read->failure_code;
  last.path = read->failure_path;
  last.put_back = read->put_back;
  *outcome = std::move(last);
  return 0;
}

}  // namespace kit
