// Discarding an abandoned attempt: every staged file and every temporary
// file of the kit below the install directory, links not followed, and a
// new updater, and the records of new and dropped files; nothing while an
// unfinished watched update's journal is there.
#include "client/base/arguments.h"
#include "client/store/install_lock.h"
#include "client/store/journal.h"
#include "client/stage/discard.h"
#include "client/stage/next_updater.h"
#include "client/store/pending.h"
#include "client/platform/platform.h"
#include "client/stage/target.h"
#include "core/hand_over_names.h"
#include "core/listing.h"
#include "core/paths.h"

using namespace win;

namespace {

struct Discarding {
  DWORD removed = 0;
  DWORD first_error = 0;

  void failed(DWORD code) {
    if (first_error == 0) first_error = code;
  }
};

// A staged file, a temporary file of the kit, or (in the install directory
// itself) a new updater.
bool is_ours_to_delete(const Entry& e, bool top) {
  if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  return has_staging_prefix(e.name) || is_temporary_name(e.name) ||
         (top && equal_ignoring_ascii_case(e.name, kNextUpdaterName));
}

// A directory the updater walks into that cannot lead outside: not a link
// or junction (a reparse point of another kind, such as a cloud file's
// placeholder, is a directory here as it is to the updater), and not one
// with a staged name (which the updater takes for a staged entry and never
// enters).
bool is_entered(const Entry& e) {
  const bool link = (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (e.reparse_tag & NAME_SURROGATE_BIT) != 0;
  return (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link && !has_staging_prefix(e.name);
}

void discard_below(const Path& directory, bool top, Discarding& d) {
  auto listing = list_directory(directory);
  if (!listing.ok()) {
    d.failed(error_code(listing.error()));
    return;
  }
  while (auto entry = next_entry(*listing)) {
    if (!entry->ok()) {
      d.failed(error_code(entry->error()));
      return;
    }
    const Path path = join_path(directory, entry->value().name);
    if (is_entered(entry->value())) {
      discard_below(path, false, d);
    } else if (is_ours_to_delete(entry->value(), top)) {
      auto converted = to_platform_path(path);
      if (!converted.ok()) {
        d.failed(ERROR_INVALID_PARAMETER);
      } else if (DeleteFileW(converted->c_str())) {
        ++d.removed;
      } else {
        d.failed(GetLastError());
      }
    }
  }
}

}  // namespace

namespace kit {

DWORD discard_staged(const char16_t* install_dir, DWORD* removed) {
  if (removed != nullptr) *removed = 0;
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  // The staged files of an unfinished watched update are half of it: the
  // recovery needs them. A journal that cannot be read deletes nothing
  // either.
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return error_code(kit.error());
  if (const DWORD busy = busy_while_watched(*kit)) return busy;
  auto journal = read_journal(*kit);
  if (!journal.ok()) return error_code(journal.error());
  if (journal->has_value()) return ERROR_BUSY;
  Discarding d;
  discard_below(*dir, true, d);
  DWORD records = 0;
  if (DWORD code = discard_pending(*kit, records); code != 0) d.failed(code);
  d.removed += records;
  if (removed != nullptr) *removed = d.removed;
  return d.first_error;
}

}  // namespace kit
