// Discarding an abandoned attempt: every staged file and every temporary
// file of the kit below the install directory, links not followed, and a
// new updater, the records of new and dropped files, and what a fetch left
// in the kit's folder (its downloads and the fetched manifest); nothing
// while an unfinished watched update's journal is there.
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

// What a fetch keeps in the kit's folder for the update it staged: the
// downloaded new files and updater ("downloads\{sha256}", and a stage's
// temporary file there) and the fetched manifest, which would otherwise be
// recorded as installed by a later watched update that it did not stage.
// The folders stay, as the kit's folder does.
void discard_fetched(const KitPaths& kit, Discarding& d) {
  const auto remove = [&d](const Path& path) {
    if (DeleteFileW(path.c_str())) {
      ++d.removed;
    } else if (const DWORD code = GetLastError(); code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      d.failed(code);
    }
  };
  const Path downloads = join_path(kit.folder, u"downloads");
  auto listing = list_directory(downloads);
  if (!listing.ok()) {
    // No fetch made the folder: nothing of one to delete.
    if (const DWORD code = error_code(listing.error()); code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      d.failed(code);
    }
  } else {
    while (auto entry = next_entry(*listing)) {
      if (!entry->ok()) {
        d.failed(error_code(entry->error()));
        break;
      }
      if ((entry->value().attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        remove(join_path(downloads, entry->value().name));
    }
  }
  remove(join_path(kit.folder, u"fetched.json"));
  remove(join_path(kit.folder, u"fetched.json.tmp"));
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
  discard_fetched(*kit, d);
  if (removed != nullptr) *removed = d.removed;
  return d.first_error;
}

}  // namespace kit
