// The journal of a watched update: what the install directory held before
// the hand-over and what it is to hold after it, so that a watcher (or a
// recovery after a stop) can tell from the disk alone which files are
// old, which new, and put every one of them on the same side.
//
// Its file, _update_kit\journal, is framed (client/store/record_format.h: magic
// "UPKJ", version 1, length, CRC-32) with the body
//   state    u8   1 prepared (the updater may run), 2 completing (the new
//                 version is decided and only goes forward)
//   count    u32  entries, then each entry:
//     kind   u8   1 replace (a staged file), 2 add (a new file), 3 drop
//     copied u8   1 when the old file was kept as a copy (no hard links)
//     target, incoming, kept   texts (u32 count of UTF-16 units, units),
//                 names relative to the install directory
//     old, fresh, kept_print   fingerprints: volume u32, index u64, size
//                 u64, last write time u64
//   records  u32  count, then texts: the records of new and dropped files
//                 that the update consumes
// The journal is only ever written whole (client/store/durable_file.h), and its
// frame makes a file cut short or changed anywhere unreadable rather than
// misread.
#pragma once

#include "client/store/kit_folder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/files/fingerprint.h"
#include "core/platform.h"
#include "core/vocabulary.h"

enum class EntryKind : std::uint8_t { replace = 1, add = 2, drop = 3 };

struct JournalEntry {
  EntryKind kind = EntryKind::replace;
  // The old file was kept as a copy: the volume has no hard links, and its
  // file indexes are not to be trusted across a rename.
  bool copied = false;
  Path target;             // the file the entry is about
  Path incoming;           // replace: the staged file; add: the new file's content; drop: empty
  Path kept;               // replace, drop: where the old file is kept; add: empty
  Fingerprint old;         // the target before the hand-over (replace, drop)
  Fingerprint fresh;       // the staged file, or the new file's content
  Fingerprint kept_print;  // the kept file (the old file itself when linked)
  bool operator==(const JournalEntry&) const = default;
};

enum class JournalState : std::uint8_t { prepared = 1, completing = 2 };

struct Journal {
  JournalState state = JournalState::prepared;
  std::vector<JournalEntry> entries;
  std::vector<Path> records;  // relative to the install directory
  bool operator==(const Journal&) const = default;
};

// Why a journal is not of the kit's own shape, null when it is: every
// target a name below the install directory that the kit could stage,
// place or drop (base/target_names.h: no prefix, root, drive, "..", ":",
// trailing dot or space, device name, nothing in the kit's folder), each
// entry's other names those the kit gives it (a replaced file's staged
// name beside its target, a new file's content at its pending name, entry
// n's kept file at "_update_kit\kept\{n}"), every record a record's name
// in the pending folder.
const char* journal_defect(const Journal& journal);

// The journal's file content, and back: ERROR_INVALID_DATA for a torn or
// malformed one, or one that is not of the kit's shape (journal_defect),
// ERROR_REVISION_MISMATCH for one of another version.
std::string encode_journal(const Journal& journal);
Result<Journal> decode_journal(std::string_view bytes);

// Writes the journal durably (temporary name, flush, write-through rename):
// a stop at any moment leaves the previous journal or this one.
Status write_journal(const KitPaths& kit, const Journal& journal);
// The journal, nullopt when there is none; the decoding's codes, or those
// of reading it. A whole journal that is not of the kit's shape sets
// `*defect` (when given) to why.
Result<std::optional<Journal>> read_journal(const KitPaths& kit, const char** defect = nullptr);
// Deletes the journal (and a temporary one left over).
Status remove_journal(const KitPaths& kit);
