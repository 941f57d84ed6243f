#include "client/store/journal.h"

#include "client/base/target_names.h"
#include "client/files/file_moves.h"
#include "client/store/pending.h"
#include "core/hand_over_names.h"
#include "core/listing.h"
#include "core/paths.h"
#include "client/store/durable_file.h"
#include "client/store/kit_folder.h"
#include "client/platform/platform.h"
#include "client/store/record_format.h"

using namespace win;

namespace {

constexpr std::string_view kMagic = "UPKJ";
constexpr std::uint32_t kVersion = 1;
// A journal names a few entries per staged file: this is far beyond any.
constexpr std::size_t kMaxJournalBytes = 64 << 20;

void put(ByteWriter& w, const Fingerprint& f) {
  w.u32(f.identity.volume);
  w.u64(f.identity.index);
  w.u64(f.size);
  w.u64(f.write_time);
}

Fingerprint get_print(ByteReader& r) {
  Fingerprint f;
  f.identity.volume = r.u32();
  f.identity.index = r.u64();
  f.size = r.u64();
  f.write_time = r.u64();
  return f;
}

bool known_kind(std::uint8_t kind) { return kind >= 1 && kind <= 3; }

// The staged name of a target: "_new_" + its name, beside it.
Path staged_name(const Path& target) {
  const std::size_t name_at = target.find_last_of(u"\\/") + 1;  // npos + 1 is 0
  return target.substr(0, name_at) + Path(kStagingPrefix.begin(), kStagingPrefix.end()) + target.substr(name_at);
}

const char* entry_defect(const JournalEntry& e, std::size_t n) {
  if (target_name_defect(e.target) != 0)
    return "a target is not a name below the install directory that the kit stages";
  switch (e.kind) {
    case EntryKind::replace:
      if (!equal_ignoring_ascii_case(e.incoming, staged_name(e.target))) {
        return "a replaced file's staged name is not beside its target";
      }
      break;
    case EntryKind::add:
      if (!equal_ignoring_ascii_case(e.incoming, pending_record(e.target, PendingKind::add).data)) {
        return "a new file's content is not at its name in the kit's pending folder";
      }
      if (!e.kept.empty()) return "a new file has a kept file";
      return nullptr;
    case EntryKind::drop:
      if (!e.incoming.empty()) return "a dropped file has a staged file";
      break;
  }
  if (!equal_ignoring_ascii_case(e.kept, kept_name(n))) return "a kept file is not at the kit's name for it";
  return nullptr;
}

}  // namespace

const char* journal_defect(const Journal& journal) {
  for (std::size_t n = 0; n < journal.entries.size(); ++n) {
    if (const char* why = entry_defect(journal.entries[n], n)) return why;
  }
  for (const Path& record : journal.records) {
    if (!is_pending_record_name(record)) return "a record is not at a record's name in the kit's pending folder";
  }
  return nullptr;
}

std::string encode_journal(const Journal& journal) {
  ByteWriter w;
  w.u8(static_cast<std::uint8_t>(journal.state));
  w.u32(static_cast<std::uint32_t>(journal.entries.size()));
  for (const JournalEntry& e : journal.entries) {
    w.u8(static_cast<std::uint8_t>(e.kind));
    w.u8(e.copied ? 1 : 0);
    w.text(e.target);
    w.text(e.incoming);
    w.text(e.kept);
    put(w, e.old);
    put(w, e.fresh);
    put(w, e.kept_print);
  }
  w.u32(static_cast<std::uint32_t>(journal.records.size()));
  for (const Path& record : journal.records) w.text(record);
  return frame(kMagic, kVersion, w.bytes());
}

namespace {

// The journal that the bytes hold, whatever names it has.
Result<Journal> parse_journal(std::string_view bytes) {
  auto body = unframe(bytes, kMagic, kVersion);
  if (!body.ok()) return body.error();
  ByteReader r(*body);
  Journal journal;
  const std::uint8_t state = r.u8();
  if (state != 1 && state != 2) return Error::os(ERROR_INVALID_DATA);
  journal.state = static_cast<JournalState>(state);
  for (std::uint32_t n = r.u32(); n > 0 && r.ok(); --n) {
    JournalEntry e;
    const std::uint8_t kind = r.u8();
    const std::uint8_t copied = r.u8();
    if (!known_kind(kind) || copied > 1) return Error::os(ERROR_INVALID_DATA);
    e.kind = static_cast<EntryKind>(kind);
    e.copied = copied == 1;
    e.target = r.text();
    e.incoming = r.text();
    e.kept = r.text();
    e.old = get_print(r);
    e.fresh = get_print(r);
    e.kept_print = get_print(r);
    journal.entries.push_back(std::move(e));
  }
  for (std::uint32_t n = r.u32(); n > 0 && r.ok(); --n) journal.records.push_back(r.text());
  if (!r.done()) return Error::os(ERROR_INVALID_DATA);
  return journal;
}

}  // namespace

Result<Journal> decode_journal(std::string_view bytes) {
  auto journal = parse_journal(bytes);
  if (journal.ok() && journal_defect(*journal) != nullptr) return Error::os(ERROR_INVALID_DATA);
  return journal;
}

Status write_journal(const KitPaths& kit, const Journal& journal) {
  return write_durably(kit.journal, kit.journal_temporary, encode_journal(journal));
}

Result<std::optional<Journal>> read_journal(const KitPaths& kit, const char** defect) {
  auto bytes = read_small_file(kit.journal, kMaxJournalBytes);
  if (!bytes.ok()) {
    if (is_missing(bytes.error())) return std::optional<Journal>();
    return bytes.error();
  }
  auto journal = parse_journal(*bytes);
  if (!journal.ok()) return journal.error();
  if (const char* why = journal_defect(*journal)) {
    if (defect != nullptr) *defect = why;
    return Error::os(ERROR_INVALID_DATA);
  }
  return std::optional<Journal>(std::move(journal.value()));
}

Status remove_journal(const KitPaths& kit) {
  if (Status tmp = delete_if_present(kit.journal_temporary); !tmp.ok()) return tmp;
  return delete_if_present(kit.journal);
}
