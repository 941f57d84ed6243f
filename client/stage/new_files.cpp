// The new version's added and dropped files: a new file staged into the
// kit's pending folder as safely as any staged file, then its record; a
// dropped file recorded. The watcher places and deletes them after the
// updater's run (client/transaction/transaction.h).
#include "client/base/arguments.h"
#include "client/stage/new_files.h"
#include "client/store/install_lock.h"
#include "client/store/kit_folder.h"
#include "client/store/pending.h"
#include "client/platform/platform.h"
#include "client/stage/stage.h"
#include "client/stage/target.h"
#include "core/paths.h"

using namespace win;

namespace {

// The pending folder, as the stage takes its directory.
Path pending_directory(const Path& install_dir) { return below(install_dir, Path(kKitFolder) + u"\\pending"); }

}  // namespace

namespace kit {

DWORD stage_new_file(const char16_t* install_dir, const char16_t* target, const char16_t* source,
                     const unsigned char* expected_sha256) {
  if (auto checked = text_argument(source); !checked.ok()) return error_code(checked.error());
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  auto relative = text_argument(target);
  if (!relative.ok()) return error_code(relative.error());
  auto place = new_file_place(*dir, *relative);
  if (!place.ok()) return error_code(place.error());
  const PendingRecord record = pending_record(relative_name(*dir, place->target), PendingKind::add);
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return error_code(kit.error());
  if (const DWORD busy = busy_while_watched(*kit)) return busy;
  if (Status made = ensure_pending_folder(*kit); !made.ok()) return error_code(made.error());
  // A target staged before keeps its record (and the name as first given):
  // only its content is replaced, in one rename.
  auto recorded = has_pending_record(*dir, record);
  if (!recorded.ok()) return error_code(recorded.error());
  const Path data = below(*dir, record.data);
  update_stage* stage = nullptr;
  const StageChecks checks{.hash = expected_sha256 != nullptr};
  if (const DWORD code = begin_stage(*kit, pending_directory(*dir), data, checks, &stage)) return code;
  if (const DWORD code = stage_from_source(stage, source, expected_sha256)) return code;
  if (*recorded) return 0;
  if (Status written = write_pending_record(*dir, record); !written.ok()) {
    // Without its record the content is never placed: it goes again.
    if (auto path = to_platform_path(data); path.ok()) DeleteFileW(path->c_str());
    return error_code(written.error());
  }
  return 0;
}

DWORD stage_removal(const char16_t* install_dir, const char16_t* target) {
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  auto relative = text_argument(target);
  if (!relative.ok()) return error_code(relative.error());
  bool exists = false;
  auto place = removal_place(*dir, *relative, exists);
  if (!place.ok()) return error_code(place.error());
  const Path name = relative_name(*dir, place->target);
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return error_code(kit.error());
  if (const DWORD busy = busy_while_watched(*kit)) return busy;
  // The last call for a target decides: a new file staged for it goes.
  auto taken = take_back_new_file(*dir, name);
  if (!taken.ok()) return error_code(taken.error());
  // Not in the install: that new file was all there was to drop.
  if (!exists) return *taken ? 0 : ERROR_FILE_NOT_FOUND;
  if (Status made = ensure_pending_folder(*kit); !made.ok()) return error_code(made.error());
  const Status written = write_pending_record(*dir, pending_record(name, PendingKind::drop));
  return written.ok() ? 0 : error_code(written.error());
}

}  // namespace kit
