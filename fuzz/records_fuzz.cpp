// The journal's and the pending records' decoders over names made from
// any bytes (fuzz/paths.dict holds the words that matter: "..", ":",
// "_update_kit", "kept", "pending", device names, "_new_").
//
// What either decoder takes is of the kit's own shape: every name, joined
// to an install directory as the kit joins it, stays below it; a target is
// nowhere in the kit's folder; a kept file is in its kept folder. What it
// refuses, it refuses whole with ERROR_INVALID_DATA. A journal that the
// shape check passes is taken, byte for byte as encoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/store/journal.h"
#include "client/store/pending.h"
#include "core/paths.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::u16string_view kInstall = u"C:\\App";

bool below_install(std::u16string_view name) {
  const Path joined = join_path(kInstall, name);
  const std::u16string_view root = u"C:\\App\\";
  return joined.size() > root.size() &&
         equal_ignoring_ascii_case(std::u16string_view(joined).substr(0, root.size()), root);
}

bool in(std::u16string_view name, std::u16string_view folder) {
  return name.size() > folder.size() && equal_ignoring_ascii_case(name.substr(0, folder.size()), folder);
}

void check_journal(fuzz::Input& input) {
  Journal journal;
  journal.state = (input.byte() & 1) != 0 ? JournalState::completing : JournalState::prepared;
  const std::size_t entries = input.byte() % 4;
  for (std::size_t n = 0; n < entries; ++n) {
    JournalEntry e;
    e.kind = static_cast<EntryKind>(1 + input.byte() % 3);
    e.target = input.path_text();
    // Most often the names the kit gives, so that whole journals are met.
    const std::uint8_t given = input.byte();
    e.incoming = (given & 1) != 0               ? input.path_text()
                 : e.kind == EntryKind::add     ? pending_record(e.target, PendingKind::add).data
                 : e.kind == EntryKind::replace ? e.target.substr(0, e.target.find_last_of(u"\\/") + 1) + u"_new_" +
                                                      e.target.substr(e.target.find_last_of(u"\\/") + 1)
                                                : Path();
    e.kept = (given & 2) != 0           ? input.path_text()
             : e.kind == EntryKind::add ? Path()
                                        : u"_update_kit\\kept\\" + Path(1, static_cast<char16_t>(u'0' + n));
    journal.entries.push_back(std::move(e));
  }
  if ((input.byte() & 1) != 0) journal.records.push_back(input.path_text());

  const bool sound = journal_defect(journal) == nullptr;
  auto decoded = decode_journal(encode_journal(journal));
  FUZZ_CHECK(decoded.ok() == sound);
  if (!decoded.ok()) {
    FUZZ_CHECK(decoded.error().has_code(13));  // ERROR_INVALID_DATA
    return;
  }
  FUZZ_CHECK(*decoded == journal);
  for (const JournalEntry& e : decoded->entries) {
    FUZZ_CHECK(below_install(e.target));
    FUZZ_CHECK(!in(e.target, u"_update_kit\\") && !in(e.target, u"_update_kit/"));
    if (!e.incoming.empty()) FUZZ_CHECK(below_install(e.incoming));
    if (!e.kept.empty()) FUZZ_CHECK(in(e.kept, u"_update_kit\\kept\\") && below_install(e.kept));
  }
  for (const Path& record : decoded->records)
    FUZZ_CHECK(in(record, u"_update_kit\\pending\\") && below_install(record));
}

void check_record(fuzz::Input& input) {
  const PendingKind kind = (input.byte() & 1) != 0 ? PendingKind::add : PendingKind::drop;
  const Path target = input.path_text();
  const PendingRecord record = pending_record(target, kind);
  const std::u16string_view pending = u"_update_kit\\pending\\";
  auto decoded = decode_pending_record(encode_pending_record(record), record.record.substr(pending.size()));
  if (!decoded.ok()) {
    FUZZ_CHECK(decoded.error().has_code(13));
    return;
  }
  FUZZ_CHECK(*decoded == record);
  FUZZ_CHECK(below_install(decoded->target));
  FUZZ_CHECK(!in(decoded->target, u"_update_kit\\") && !in(decoded->target, u"_update_kit/"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  if ((input.byte() & 1) != 0) {
    check_journal(input);
  } else {
    check_record(input);
  }
  return 0;
}
