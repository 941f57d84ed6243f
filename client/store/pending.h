// The new version's added and dropped files between staging and the
// hand-over. A new file must not appear under its final name before the
// hand-over (the old version, still running, may scan its folder), and a
// dropped one must stay until the update is done: both wait as records in
// the kit folder's pending\ folder, which the updater passes over.
//
//   pending\{id}.add     a new file: its target (framed, magic "UPKP")
//   pending\{id}.file    the new file's content, written, flushed and
//                        renamed there as any staged file
//   pending\{id}.remove  a file that the new version drops: its target
//
// {id} is 16 hexadecimal digits of a hash of the target's name (ASCII case
// folded, `/` as `\`), so recording the same target again replaces its
// record. The watcher places the new files only after the updater has
// succeeded (a rollback takes them back here) and deletes the dropped ones
// only once the update is done (a rollback keeps them); a done update
// deletes the records it consumed, a discard deletes them all.
#pragma once

#include "client/store/kit_folder.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

enum class PendingKind { add, drop };

struct PendingRecord {
  PendingKind kind = PendingKind::add;
  Path target;  // relative to the install directory
  Path record;  // the record, relative to the install directory
  Path data;    // add: the content, relative to the install directory; drop: empty
  bool operator==(const PendingRecord&) const = default;
};

// The record for a target (relative to the install directory), with its
// names in the pending folder.
PendingRecord pending_record(std::u16string_view target, PendingKind kind);

// Whether a name relative to the install directory is a record's name in
// the pending folder: "_update_kit\pending\{16 hex digits}.add" or
// ".remove" (ASCII case ignored).
bool is_pending_record_name(std::u16string_view relative);

// A record's file content, and back from the content of the file `name`
// in the pending folder: ERROR_INVALID_DATA for one that is torn, foreign,
// not at the name its target gives, or whose target is no name below the
// install directory that the kit could place or drop (base/target_names.h).
std::string encode_pending_record(const PendingRecord& record);
Result<PendingRecord> decode_pending_record(std::string_view bytes, std::u16string_view name);

// Makes sure the kit's folder and its pending folder are plain
// directories, created when missing: the codes of ensure_plain_directory
// (client/store/kit_folder.h).
Status ensure_pending_folder(const KitPaths& kit);

// Writes the record durably (client/store/durable_file.h) into the pending
// folder, which exists (ensure_pending_folder); for an add, after its
// content is at its data name. The codes of the writing.
Status write_pending_record(const Path& install_dir, const PendingRecord& record);

// Every record of the pending folder, by name (none when there is no
// folder). ERROR_INVALID_DATA for a record that is torn, foreign or not
// at the name its target gives; the codes of listing and reading.
Result<std::vector<PendingRecord>> read_pending_records(const KitPaths& kit);

// Whether the pending folder holds this record already, for the same
// target (ASCII case ignored): false when there is none, or one that is
// torn or not the kit's; the codes of reading it otherwise.
Result<bool> has_pending_record(const Path& install_dir, const PendingRecord& record);

// Takes back a new file recorded for `target` (relative to the install
// directory): its record deleted, then its content. False when none was
// recorded; the code of deleting the record otherwise. A content that
// cannot be deleted stays without its record, never placed.
Result<bool> take_back_new_file(const Path& install_dir, std::u16string_view target);

// Whether the pending folder holds any record (by its name); false when
// there is no folder. The codes of listing it.
Result<bool> any_pending_records(const KitPaths& kit);

// Deletes every file of the pending folder: records, contents and what a
// stop left half written. Goes on after a failure and returns the first
// code (0 when all went); `removed` counts the files deleted.
win::DWORD discard_pending(const KitPaths& kit, win::DWORD& removed);
