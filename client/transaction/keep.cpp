// The keep step of a watched update: the old version kept beside the new
// one and the journal made durable, before the updater starts.
#include <vector>

#include "client/base/arguments.h"
#include "client/files/file_copy.h"
#include "client/store/durable_file.h"
#include "client/files/file_moves.h"
#include "client/files/fingerprint.h"
#include "client/store/kit_folder.h"
#include "client/store/pending.h"
#include "client/store/reserve.h"
#include "client/platform/platform.h"
#include "client/stage/target.h"
#include "client/transaction/transaction.h"
#include "core/listing.h"
#include "core/paths.h"
#include "core/walk.h"

using namespace win;

namespace {

// The codes with which CreateHardLinkW says that this file cannot have
// another name here: a volume without hard links (FAT gives the first two),
// or a file that has as many as it can.
bool links_refused(DWORD code) {
  return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED || code == ERROR_TOO_MANY_LINKS;
}

Result<Path> platform_below(const Path& install_dir, std::u16string_view relative) {
  return to_platform_path(below(install_dir, relative));
}

// The fingerprint of a file that must be there.
Result<Fingerprint> existing_print(const Path& path, VolumeSerials& serials) {
  auto print = fingerprint_of(path, serials);
  if (!print.ok()) return print.error();
  if (!*print) return Error::os(ERROR_FILE_NOT_FOUND);
  return **print;
}

// A flushed copy of `target` as `kept`, for a volume without hard links.
// A target that another process holds without read sharing is waited for.
Status copy_file(const Path& target, const Path& kept) {
  UniqueFile from;
  const Status opened = retry_while_held(
      [&] {
        from =
            UniqueFile(CreateFileW(target.c_str(), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
        return from.valid();
      },
      periods::kHeldRetryMs, [](DWORD code) { return code == ERROR_SHARING_VIOLATION; });
  if (!opened.ok()) return opened;
  UniqueFile to(CreateFileW(kept.c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  if (!to.valid()) return Error::os(GetLastError());
  Status copied = copy_content(from.get(), to.get());
  if (copied.ok() && !FlushFileBuffers(to.get())) copied = Error::os(GetLastError());
  return copied;
}

// Keeps the target as entry n's kept file: a hard link, or a copy.
Status keep_file(const Path& install_dir, JournalEntry& entry, std::size_t n, VolumeSerials& serials) {
  auto target = platform_below(install_dir, entry.target);
  if (!target.ok()) return target.error();
  auto old = existing_print(*target, serials);
  if (!old.ok()) return old.error();
  entry.old = *old;
  entry.kept = kept_name(n);
  auto kept = platform_below(install_dir, entry.kept);
  if (!kept.ok()) return kept.error();
  if (!CreateHardLinkW(kept->c_str(), target->c_str())) {
    if (!links_refused(GetLastError())) return Error::os(GetLastError());
    entry.copied = true;
    if (Status copied = copy_file(*target, *kept); !copied.ok()) return copied;
  }
  auto print = existing_print(*kept, serials);
  if (!print.ok()) return print.error();
  entry.kept_print = *print;
  return success();
}

Status keep_staged(const Path& install_dir, const Path& staged, Journal& journal, VolumeSerials& serials) {
  JournalEntry entry;
  entry.kind = EntryKind::replace;
  entry.target = relative_name(install_dir, target_of(staged));
  entry.incoming = relative_name(install_dir, staged);
  if (in_kit_folder(entry.incoming)) return Error::os(ERROR_ACCESS_DENIED);
  auto path = to_platform_path(staged);
  if (!path.ok()) return path.error();
  auto fresh = existing_print(*path, serials);
  if (!fresh.ok()) return fresh.error();
  entry.fresh = *fresh;
  if (Status kept = keep_file(install_dir, entry, journal.entries.size(), serials); !kept.ok()) return kept;
  journal.entries.push_back(std::move(entry));
  return success();
}

// What the target check says about a record's target: it exists (and may
// be dropped), or it does not but its place is sound (a new file may go
// there). The kit's folder is no place for either.
Result<bool> target_exists(const Path& install_dir, const Path& target) {
  if (in_kit_folder(target)) return Error::os(ERROR_ACCESS_DENIED);
  auto place = stage_place(install_dir, target);
  if (place.ok()) return true;
  if (place.error().has_code(ERROR_FILE_NOT_FOUND)) return false;
  return place.error();
}

Status keep_record(const Path& install_dir, const PendingRecord& record, Journal& journal, VolumeSerials& serials) {
  journal.records.push_back(record.record);
  auto exists = target_exists(install_dir, record.target);
  if (!exists.ok()) return exists.error();
  JournalEntry entry;
  entry.target = record.target;
  if (record.kind == PendingKind::drop) {
    // A file that is already gone has nothing to drop.
    if (!*exists) return success();
    entry.kind = EntryKind::drop;
    if (Status kept = keep_file(install_dir, entry, journal.entries.size(), serials); !kept.ok()) return kept;
  } else {
    if (*exists) return Error::os(ERROR_FILE_EXISTS);
    entry.kind = EntryKind::add;
    entry.incoming = record.data;
    auto data = platform_below(install_dir, record.data);
    if (!data.ok()) return data.error();
    auto fresh = existing_print(*data, serials);
    if (!fresh.ok()) return fresh.error();
    entry.fresh = *fresh;
  }
  journal.entries.push_back(std::move(entry));
  return success();
}

Result<Journal> build_journal(const KitPaths& kit) {
  const Path& install_dir = kit.install_dir;
  std::vector<Path> staged;
  if (auto failure = find_staged_files(install_dir, staged)) return failure->error;
  auto records = read_pending_records(kit);
  if (!records.ok()) return records.error();
  Journal journal;
  VolumeSerials serials;
  for (const Path& file : staged) {
    if (Status kept = keep_staged(install_dir, file, journal, serials); !kept.ok()) return kept.error();
  }
  for (const PendingRecord& record : *records) {
    if (Status kept = keep_record(install_dir, record, journal, serials); !kept.ok()) return kept.error();
  }
  // The journal must be one that a recovery reads back.
  if (journal_defect(journal) != nullptr) return Error::os(ERROR_INVALID_NAME);
  // The journal's rewrite when it completes, made ahead in its room before
  // the journal itself: after the updater's first rename nothing may fail
  // for want of room.
  Journal completing = journal;
  completing.state = JournalState::completing;
  if (Status made = make_room(kit.journal_reserve, encode_journal(completing)); !made.ok()) {
    return made.error();
  }
  if (Status written = write_journal(kit, journal); !written.ok()) return written.error();
  return journal;
}

}  // namespace

Result<Journal> keep_old_version(const KitPaths& kit) {
  for (const Path* folder : {&kit.folder, &kit.kept}) {
    if (Status made = ensure_plain_directory(*folder); !made.ok()) return made.error();
  }
  auto existing = read_journal(kit);
  if (!existing.ok()) return existing.error();
  if (*existing) return Error::os(ERROR_BUSY);
  // Without a journal whatever the kept folder holds is a stopped keep's.
  delete_files_in(kit.kept);
  auto journal = build_journal(kit);
  if (!journal.ok()) {
    delete_files_in(kit.kept);
    release_room(kit.journal_reserve);
  }
  return journal;
}
