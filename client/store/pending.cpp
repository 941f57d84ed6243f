/*
 * Stores the intent to add or drop a file as small records on disk, named by a hash of the target.
 * pending_record works out the names without touching the disk; ensure_pending_folder has to run
 * before write_pending_record. Readers select records by name, and decode_pending_record then
 * checks each against the name its target hashes to. take_back_new_file undoes one add, while
 * discard_pending empties the folder of files. The folder is the only state, so these calls work
 * across processes and restarts.
 */
#include "client/store/pending.h"

#include <algorithm>

#include "client/base/target_names.h"
#include "client/files/file_moves.h"
#include "client/store/durable_file.h"
#include "client/store/kit_folder.h"
#include "client/platform/platform.h"
#include "client/store/record_format.h"
#include "core/listing.h"
#include "core/paths.h"

using namespace win;

namespace {

constexpr std::string_view kMagic = "UPKP";
constexpr std::uint32_t kVersion = 1;
constexpr std::u16string_view kAdd = u".add";
constexpr std::u16string_view kDrop = u".remove";
constexpr std::u16string_view kData = u".file";
constexpr std::u16string_view kWriting = u".tmp";
constexpr std::size_t kIdDigits = 16;
constexpr std::size_t kMaxRecordBytes = 1 << 17;

// FNV-1a over the units of the name as Windows would match it.
std::uint64_t name_hash(std::u16string_view target) {
  // The result becomes part of a file name on disk, so a change to the folding or the constants
  // would make decode_pending_record refuse records already written.
  std::uint64_t h = 0xCBF29CE484222325u;
  for (char16_t c : target) {
    // With this folding Bin/A.dll and bin\a.dll hash alike. Letters outside ASCII keep their case.
    if (c == u'/') c = u'\\';
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    for (const unsigned byte : {c & 0xFFu, static_cast<unsigned>(c) >> 8}) {
      h ^= byte;
      h *= 0x100000001B3u;
    }
  }
  return h;
}

// Highest digit first with leading zeros kept, since is_record_name demands 16 digits: 0x2A gives
// fourteen zeros, then 2a.
Path hex_id(std::uint64_t value) {
  Path id;
  for (std::size_t i = kIdDigits; i-- > 0;) id += u"0123456789abcdef"[(value >> (4 * i)) & 0xF];
  return id;
}

Path in_pending(std::u16string_view name) {
  // The pending folder's name relative to the install directory.
  return Path(kKitFolder) + u"\\pending\\" + Path(name);
}

// Lengths are compared first, which keeps the substr calls in range. An add has 20 units and a
// drop 23, so contents (.file) and half-written records (.add.tmp) do not match.
bool is_record_name(std::u16string_view name) {
  for (const std::u16string_view ending : {kAdd, kDrop}) {
    if (name.size() == kIdDigits + ending.size() && equal_ignoring_ascii_case(name.substr(kIdDigits), ending) &&
        is_hex_digits(name.substr(0, kIdDigits), kIdDigits)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_pending_record_name(std::u16string_view relative) {
  const Path folder = in_pending(u"");
  return relative.size() > folder.size() && equal_ignoring_ascii_case(relative.substr(0, folder.size()), folder) &&
         is_record_name(relative.substr(folder.size()));
}

Result<PendingRecord> decode_pending_record(std::string_view bytes, std::u16string_view name) {
  auto body = unframe(bytes, kMagic, kVersion);
  if (!body.ok()) return body.error();
  ByteReader r(*body);
  const std::uint8_t kind = r.u8();
  const Path target = r.text();
  if (!r.done() || kind > 1) return Error::os(ERROR_INVALID_DATA);
  // A record's target is a name below the install directory that the kit
  // could place or drop, like a staged file's.
  if (target_name_defect(target) != 0) return Error::os(ERROR_INVALID_DATA);
  // The file stores only kind and target; the record and data names are worked out again from the
  // target.
  PendingRecord record = pending_record(target, kind == 0 ? PendingKind::add : PendingKind::drop);
  // A record lies at the name its own target gives.
  if (!equal_ignoring_ascii_case(record.record, in_pending(name))) return Error::os(ERROR_INVALID_DATA);
  return record;
}

// An add and a drop of the same target share the id and differ in the ending, so both can exist at
// once. A drop leaves `data` empty.
PendingRecord pending_record(std::u16string_view target, PendingKind kind) {
  const Path id = hex_id(name_hash(target));
  PendingRecord record;
  record.kind = kind;
  record.target = Path(target);
  record.record = in_pending(id + Path(kind == PendingKind::add ? kAdd : kDrop));
  if (kind == PendingKind::add) record.data = in_pending(id + Path(kData));
  return record;
}

Status ensure_pending_folder(const KitPaths& kit) {
  // Parent first: CreateDirectoryW makes a single level, and a link at the kit's folder has to be
  // caught before anything is made beneath it.
  for (const Path* folder : {&kit.folder, &kit.pending}) {
    if (Status made = ensure_plain_directory(*folder); !made.ok()) return made;
  }
  return success();
}

std::string encode_pending_record(const PendingRecord& record) {
  ByteWriter w;
  w.u8(record.kind == PendingKind::add ? 0 : 1);
  w.text(record.target);
  return frame(kMagic, kVersion, w.bytes());
}

Status write_pending_record(const Path& install_dir, const PendingRecord& record) {
  auto path = to_platform_path(below(install_dir, record.record));
  if (!path.ok()) return path.error();
  // The temporary name fails is_record_name, so a write cut short is not read as a record.
  return write_durably(*path, *path + Path(kWriting), encode_pending_record(record));
}

Result<std::vector<PendingRecord>> read_pending_records(const KitPaths& kit) {
  const Path& folder = kit.pending;
  std::vector<PendingRecord> records;
  auto listing = list_directory(folder);
  if (!listing.ok()) {
    if (listing.error().has_code(ERROR_PATH_NOT_FOUND)) return records;
    return listing.error();
  }
  std::vector<Path> names;
  while (auto entry = next_entry(*listing)) {
    if (!entry->ok()) return entry->error();
    if ((entry->value().attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && is_record_name(entry->value().name)) {
      names.push_back(entry->value().name);
    }
  }
  // Listing order depends on the file system; sorting makes the result repeatable. The order
  // follows the ids, not the targets.
  std::sort(names.begin(), names.end());
  for (const Path& name : names) {
    auto bytes = read_small_file(join_path(folder, name), kMaxRecordBytes);
    if (!bytes.ok()) return bytes.error();
    auto record = decode_pending_record(*bytes, name);
    // One bad record fails the whole read, so the caller does not get part of the set as if it
    // were complete.
    if (!record.ok()) return record.error();
    records.push_back(std::move(record.value()));
  }
  return records;
}

Result<bool> has_pending_record(const Path& install_dir, const PendingRecord& record) {
  auto path = to_platform_path(below(install_dir, record.record));
  if (!path.ok()) return path.error();
  auto bytes = read_small_file(*path, kMaxRecordBytes);
  if (!bytes.ok()) {
    if (is_missing(bytes.error())) return false;
    return bytes.error();
  }
  auto found = decode_pending_record(*bytes, Path(file_name(record.record).value_or(u"")));
  // A record that does not decode counts as absent here, not as an error, unlike in
  // read_pending_records.
  return found.ok() && found->kind == record.kind && equal_ignoring_ascii_case(found->target, record.target);
}

Result<bool> take_back_new_file(const Path& install_dir, std::u16string_view target) {
  const PendingRecord record = pending_record(target, PendingKind::add);
  auto path = to_platform_path(below(install_dir, record.record));
  if (!path.ok()) return path.error();
  // The record goes first: a stop between the two deletions then leaves content that no record
  // names, not a record without its content.
  if (!DeleteFileW(path->c_str())) {
    if (is_missing(Error::os(GetLastError()))) return false;
    return Error::os(GetLastError());
  }
  // Without its record the content is never placed; one left over is
  // replaced by the next stage of the target, or discarded.
  if (auto data = to_platform_path(below(install_dir, record.data)); data.ok()) DeleteFileW(data->c_str());
  return true;
}

Result<bool> any_pending_records(const KitPaths& kit) {
  const Path& folder = kit.pending;
  auto listing = list_directory(folder);
  if (!listing.ok()) {
    if (listing.error().has_code(ERROR_PATH_NOT_FOUND)) return false;
    return listing.error();
  }
  while (auto entry = next_entry(*listing)) {
    if (!entry->ok()) return entry->error();
    // Judged by name alone, so a torn record counts here although read_pending_records would fail
    // on it.
    if ((entry->value().attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && is_record_name(entry->value().name)) return true;
  }
  return false;
}

// `removed` is added to and not reset, so the caller sets its starting value. Unlike the readers,
// this takes files of any name, including contents and temporaries.
DWORD discard_pending(const KitPaths& kit, DWORD& removed) {
  const Path& folder = kit.pending;
  auto listing = list_directory(folder);
  if (!listing.ok())
    return listing.error().has_code(ERROR_PATH_NOT_FOUND) ? 0 : static_cast<DWORD>(listing.error().code);
  DWORD first = 0;
  while (auto entry = next_entry(*listing)) {
    // A failed listing ends the loop, but an earlier deletion error is still the one reported.
    if (!entry->ok()) return first != 0 ? first : static_cast<DWORD>(entry->error().code);
    if ((entry->value().attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (DeleteFileW(join_path(folder, entry->value().name).c_str())) {
      ++removed;
    } else if (first == 0) {
      first = GetLastError();
    }
  }
  return first;
}
