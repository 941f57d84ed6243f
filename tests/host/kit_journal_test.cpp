// The kit's state files: the journal, the outcome and the records of new
// and dropped files survive a round trip, and a file cut short, grown or
// changed anywhere is refused instead of being misread; what the updater's
// lines name.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/store/journal.h"
#include "client/store/outcome.h"
#include "client/store/pending.h"
#include "client/platform/platform.h"
#include "client/store/record_format.h"
#include "core/text.h"
#include "core/updater_lines.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

Journal sample_journal() {
  Journal j;
  j.state = JournalState::completing;
  JournalEntry replace;
  replace.target = u"bin\\core.dll";
  replace.incoming = u"bin\\_new_core.dll";
  replace.kept = u"_update_kit\\kept\\0";
  replace.old = Fingerprint{{0x1234ABCD, 0x100000007}, 5, 77};
  replace.fresh = Fingerprint{{0x1234ABCD, 9}, 6, 0xFFFFFFFFFFFFFFFF};
  replace.kept_print = replace.old;
  JournalEntry add;
  add.kind = EntryKind::add;
  add.target = u"plug\xD800ins\\\x00E9.dll";  // an unpaired surrogate stays as it is
  // The kit's own name for the new file's content: a journal with any
  // other is refused.
  add.incoming = pending_record(add.target, PendingKind::add).data;
  JournalEntry drop;
  drop.kind = EntryKind::drop;
  drop.copied = true;
  drop.target = u"old.dat";
  drop.kept = u"_update_kit\\kept\\2";  // entry n is kept at its index
  j.entries = {replace, add, drop};
  j.records = {u"_update_kit\\pending\\0123456789abcdef.add"};
  return j;
}

// The two paths differ, and so do the numbers, so fields swapped between encoder and decoder make
// the round trip fail. The status has its top bit set and must survive as an unsigned value.
Outcome sample_outcome() {
  Outcome o;
  o.result = OutcomeResult::incomplete;
  o.recovered = true;
  o.status = 0xC00000FD;
  o.failure_path = u"C:\\App\\bin\\core.dll";
  o.failure_code = 32;
  o.problem_path = u"C:\\App\\x";
  o.problem_code = 5;
  o.put_back = 2;
  return o;
}

// The kinds of framed file, each with its encoding and a decoder that says
// only whether the bytes were taken and with which code.
struct Format {
  const char* name;
  std::string bytes;
  std::function<DWORD(std::string_view)> decode;
  // Written in a room taken ahead (store/reserve.h): zeros may follow.
  bool in_room = false;
};

std::vector<Format> formats() {
  return {
      {"journal", encode_journal(sample_journal()),
       [](std::string_view b) {
         auto j = decode_journal(b);
         return j.ok() ? (*j == sample_journal() ? 0u : 1u) : static_cast<DWORD>(j.error().code);
       }},
      {"outcome", encode_outcome(sample_outcome()),
       [](std::string_view b) {
         auto o = decode_outcome(b);
         return o.ok() ? (*o == sample_outcome() ? 0u : 1u) : static_cast<DWORD>(o.error().code);
       },
       true},
  };
}

TEST(KitStateFiles, ARoundTripGivesTheSameValue) {
  for (const Format& f : formats()) EXPECT_EQ(f.decode(f.bytes), 0u) << f.name;
  // This is the well-known check value of CRC-32 for the nine digits, so the checksum is the
  // standard one and not merely consistent with itself.
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
}

// Whatever a stop or a bad disk could make of the file is refused: every
// length short of the whole, one byte more (but the zeros of a room), and
// every bit of every byte changed.
TEST(KitStateFiles, ATornOrChangedFileIsRefusedNeverMisread) {
  for (const Format& f : formats()) {
    SCOPED_TRACE(f.name);
    std::size_t refused = 0;
    for (std::size_t n = 0; n < f.bytes.size(); ++n) {
      refused += f.decode(std::string_view(f.bytes).substr(0, n)) == ERROR_INVALID_DATA;
    }
    EXPECT_EQ(refused, f.bytes.size()) << "a cut file was taken";
    EXPECT_EQ(f.decode(f.bytes + 'x'), ERROR_INVALID_DATA);
    EXPECT_EQ(f.decode(f.bytes + std::string(100, '\0')), f.in_room ? 0u : ERROR_INVALID_DATA);
    EXPECT_EQ(f.decode(f.bytes + std::string(99, '\0') + '\1'), ERROR_INVALID_DATA);
    refused = 0;
    for (std::size_t at = 0; at < f.bytes.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string changed = f.bytes;
        changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
        refused += f.decode(changed) == ERROR_INVALID_DATA;
      }
    }
    EXPECT_EQ(refused, 8 * f.bytes.size()) << "a changed file was taken";
  }
}

// These bodies are framed by frame() and so get past the checksum; what refuses them is the check
// of the version or of the content. Only a whole file with another version gives
// ERROR_REVISION_MISMATCH.
TEST(KitStateFiles, AWholeFileOfAnotherVersionOrShapeIsNotGuessedAt) {
  struct Case {
    const char* name;
    std::string bytes;
    DWORD code;
  };
  ByteWriter huge_count;
  huge_count.u8(1);
  // A decoder that reserved room for this count before comparing it with the bytes left would ask
  // for a huge amount of memory.
  huge_count.u32(0xFFFFFFFF);  // entries that are not there
  ByteWriter bad_kind;
  bad_kind.u8(1);
  bad_kind.u32(1);
  bad_kind.u8(9);
  ByteWriter bad_state;
  bad_state.u8(3);
  // The text case needs its length of 11 spelled out, since the string would otherwise end at its
  // first zero byte. Its last four bytes claim a text of 0x7FFFFFFF units with nothing behind
  // them.
  const Case cases[] = {
      {"version 2", frame("UPKJ", 2, ""), ERROR_REVISION_MISMATCH},
      {"an outcome as a journal", encode_outcome(sample_outcome()), ERROR_INVALID_DATA},
      {"more entries than bytes", frame("UPKJ", 1, huge_count.bytes()), ERROR_INVALID_DATA},
      {"an unknown kind", frame("UPKJ", 1, bad_kind.bytes()), ERROR_INVALID_DATA},
      {"an unknown state", frame("UPKJ", 1, bad_state.bytes()), ERROR_INVALID_DATA},
      {"a text longer than the body", frame("UPKJ", 1, std::string("\x01\x01\x00\x00\x00\x01\x00\xFF\xFF\xFF\x7F", 11)),
       ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    auto j = decode_journal(c.bytes);
    // Has to end the test on failure, because asking a result that holds a value for its error
    // throws.
    ASSERT_FALSE(j.ok()) << c.name;
    EXPECT_EQ(j.error().code, static_cast<std::int32_t>(c.code)) << c.name;
  }
}

// A whole journal (its frame and checksum right) whose names are not of the
// kit's own shape is refused as a torn one is: a name outside the install
// directory, in the kit's folder, or not the one the kit gives.
TEST(KitStateFiles, AJournalWhoseNamesAreNotTheKitsIsRefusedWhole) {
  using Change = std::function<void(Journal&)>;
  const auto target = [](std::u16string name) { return [name](Journal& j) { j.entries[0].target = name; }; };
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"a drive path", target(u"C:\\Windows\\system.dll")},
      {"a verbatim path", target(u"\\\\?\\C:\\Windows\\system.dll")},
      {"a UNC path", target(u"\\\\server\\share\\x.dll")},
      {"a rooted path", target(u"\\Windows\\system.dll")},
      {"a drive-relative path", target(u"C:system.dll")},
      {"up and out", target(u"..\\outside\\system.dll")},
      {"up and out further in", target(u"bin\\..\\..\\system.dll")},
      {"a dot piece", target(u"bin\\.\\core.dll")},
      {"an empty piece", target(u"bin\\\\core.dll")},
      {"a stream", target(u"bin\\core.dll:evil")},
      {"a trailing dot", target(u"bin\\core.dll.")},
      {"a trailing space", target(u"bin\\core.dll ")},
      {"a device", target(u"bin\\aux.txt")},
      {"the kit's folder", target(u"_update_kit\\journal")},
      {"a staged name", target(u"bin\\_new_core.dll")},
      {"the updater itself", target(u"update.exe")},
      {"a temporary file of the kit", target(u"bin\\_stage_0123456789abcdef.tmp")},
      {"the next updater", target(u"update.exe.next")},
      {"a staged name not beside its target", [](Journal& j) { j.entries[0].incoming = u"bin\\_new_other.dll"; }},
      {"a staged name outside", [](Journal& j) { j.entries[0].incoming = u"..\\_new_core.dll"; }},
      {"a kept file outside", [](Journal& j) { j.entries[0].kept = u"..\\..\\Windows\\system.dll"; }},
      {"a kept file of another entry", [](Journal& j) { j.entries[0].kept = u"_update_kit\\kept\\2"; }},
      {"a kept file by another name", [](Journal& j) { j.entries[2].kept = u"_update_kit\\kept\\x"; }},
      {"a new file's content elsewhere", [](Journal& j) { j.entries[1].incoming = u"bin\\new.dll"; }},
      {"a new file's content of another target",
       [](Journal& j) { j.entries[1].incoming = pending_record(u"other.dll", PendingKind::add).data; }},
      {"a new file with a kept file", [](Journal& j) { j.entries[1].kept = u"_update_kit\\kept\\1"; }},
      {"a dropped file with a staged file", [](Journal& j) { j.entries[2].incoming = u"_new_old.dat"; }},
      {"a record outside", [](Journal& j) { j.records = {u"..\\0123456789abcdef.add"}; }},
      {"a record not a record's name",
       [](Journal& j) { j.records = {u"_update_kit\\pending\\0123456789abcdef.file"}; }},
      {"a record without hex digits", [](Journal& j) { j.records = {u"_update_kit\\pending\\0123456789abcdeg.add"}; }},
      {"a record elsewhere in the kit's folder", [](Journal& j) { j.records = {u"_update_kit\\journal"}; }},
  };
  ASSERT_EQ(journal_defect(sample_journal()), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal forged = sample_journal();
    c.change(forged);
    EXPECT_NE(journal_defect(forged), nullptr);
    auto decoded = decode_journal(encode_journal(forged));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().code, static_cast<std::int32_t>(ERROR_INVALID_DATA));
  }
  // What the kit writes may differ from its own names in ASCII case only.
  Journal upper = sample_journal();
  upper.entries[0].kept = u"_UPDATE_KIT\\KEPT\\0";
  EXPECT_TRUE(decode_journal(encode_journal(upper)).ok());
}

class KitStateFileTest : public FakeWorldTest {};

// A stop at any call of the writing, with what a power loss loses lost,
// leaves the old file or the new one, never a torn one.
TEST_F(KitStateFileTest, AJournalWrittenAtAnyStopIsTheOldOrTheNew) {
  fake::make_dir(u"C:\\App\\_update_kit");
  Journal old_journal;
  old_journal.records = {pending_record(u"old.dat", PendingKind::drop).record};
  ASSERT_TRUE(write_journal(kit_of(u"C:\\App"), old_journal).ok());
  const Journal new_journal = sample_journal();
  fake::clear_log();
  ASSERT_TRUE(write_journal(kit_of(u"C:\\App"), new_journal).ok());
  const std::size_t calls = fake::log().size();
  std::size_t saw_old = 0;
  std::size_t saw_new = 0;
  for (std::size_t stop = 0; stop <= calls; ++stop) {
    for (const bool power : {false, true}) {
      fake::reset();
      fake::make_dir(u"C:\\App\\_update_kit");
      ASSERT_TRUE(write_journal(kit_of(u"C:\\App"), old_journal).ok());
      fake::track_durability();
      fake::stop_after(stop);
      try {
        (void)write_journal(kit_of(u"C:\\App"), new_journal);
      } catch (const fake::Stopped&) {
      }
      fake::end_process();
      if (power) fake::power_loss();
      auto read = read_journal(kit_of(u"C:\\App"));
      ASSERT_TRUE(read.ok() && *read) << "stop " << stop;
      saw_old += **read == old_journal;
      saw_new += **read == new_journal;
    }
  }
  EXPECT_EQ(saw_old + saw_new, 2 * (calls + 1));
  EXPECT_GT(saw_old, 0u);
  EXPECT_GT(saw_new, 0u);
}

TEST_F(KitStateFileTest, RecordsLieAtTheNameTheirTargetGives) {
  const PendingRecord add = pending_record(u"bin\\grammar.dll", PendingKind::add);
  EXPECT_EQ(add.data.substr(0, 20), u"_update_kit\\pending\\");
  EXPECT_TRUE(add.data.ends_with(u".file"));
  EXPECT_TRUE(add.record.ends_with(u".add"));
  // The same target, however it is written, has one record.
  EXPECT_EQ(pending_record(u"BIN/Grammar.DLL", PendingKind::add).record, add.record);
  EXPECT_NE(pending_record(u"bin\\grammar2.dll", PendingKind::add).record, add.record);
  const PendingRecord drop = pending_record(u"bin\\grammar.dll", PendingKind::drop);
  EXPECT_TRUE(drop.record.ends_with(u".remove"));
  EXPECT_TRUE(drop.data.empty());

  fake::make_dir(u"C:\\App");
  ASSERT_TRUE(ensure_pending_folder(kit_of(u"C:\\App")).ok());
  ASSERT_TRUE(write_pending_record(u"C:\\App", add).ok());
  ASSERT_TRUE(write_pending_record(u"C:\\App", drop).ok());
  fake::make_file(u"C:\\App\\" + add.data, "content");
  fake::make_file(u"C:\\App\\_update_kit\\pending\\_stage_0000000000000001.tmp", "half");
  auto records = read_pending_records(kit_of(u"C:\\App"));
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(*records, (std::vector<PendingRecord>{add, drop}));
  // A record copied to another name is not the kit's.
  fake::make_file(u"C:\\App\\_update_kit\\pending\\0000000000000000.add", *fake::content(u"C:\\App\\" + add.record));
  records = read_pending_records(kit_of(u"C:\\App"));
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().code, static_cast<std::int32_t>(ERROR_INVALID_DATA));
  DWORD removed = 0;
  EXPECT_EQ(discard_pending(kit_of(u"C:\\App"), removed), 0u);
  EXPECT_EQ(removed, 5u);
  EXPECT_TRUE(fake::list(u"C:\\App\\_update_kit\\pending").empty());
  EXPECT_EQ(read_pending_records(kit_of(u"C:\\App"))->size(), 0u);
}

// A record at the name its target gives, but whose target is no name
// below the install directory that the kit could place or drop, is not
// the kit's: the whole set of records is refused.
TEST_F(KitStateFileTest, ARecordWhoseTargetIsNotTheKitsIsRefused) {
  fake::make_dir(u"C:\\App");
  ASSERT_TRUE(ensure_pending_folder(kit_of(u"C:\\App")).ok());
  for (const std::u16string target :
       {u"..\\outside.dll", u"C:\\Windows\\system.dll", u"_update_kit\\lock", u"CON", u"bin\\a:b", u"update.exe"}) {
    SCOPED_TRACE(to_utf8_lossy(target));
    for (const PendingKind kind : {PendingKind::add, PendingKind::drop}) {
      const PendingRecord forged = pending_record(target, kind);
      ASSERT_TRUE(write_pending_record(u"C:\\App", forged).ok());
      auto records = read_pending_records(kit_of(u"C:\\App"));
      ASSERT_FALSE(records.ok());
      EXPECT_EQ(records.error().code, static_cast<std::int32_t>(ERROR_INVALID_DATA));
      DWORD removed = 0;
      EXPECT_EQ(discard_pending(kit_of(u"C:\\App"), removed), 0u);
    }
  }
}

TEST(KitUpdaterLines, TheFileAndTheCodeTheLastLinesName) {
  struct Case {
    std::vector<std::string> lines;
    std::string path;
    DWORD code;
  };
  // A later "Replacing" line overrides the path of an earlier one, and the path taken is the one
  // after "with". Lines without a path or code leave the report as it is, and without any code it
  // stays 0. A negative code is kept as its 32 bits: -1073741790 plus 2 to the power of 32 is
  // 0xC0000022.
  const Case cases[] = {
      {{"Replacing C:\\App\\_new_a.dll with C:\\App\\a.dll", "Replacing C:\\App\\b\\_new_c.dll with C:\\App\\b\\c.dll",
        "thread 'main' stopped at update/staged.cpp:109:15:",
        "Failed to rename: Os { code: 32, kind: Uncategorized, message: \"Sharing violation.\" }",
        "note: set UPDATE_BACKTRACE=1 to show a stack trace"},
       "C:\\App\\b\\c.dll",
       32},
      {{"Replacing C:\\App\\_new_a.dll with C:\\App\\a.dll",
        "Something failed when waiting for lock to release on C:\\App\\a.dll: Os { code: 2, kind: NotFound, message: "
        "\"File not found.\" }"},
       "C:\\App\\a.dll",
       2},
      {{"Replacing C:\\App\\_new_update.exe with C:\\App\\update.exe",
        "Something failed when waiting for lock to release on C:\\App\\update.exe: Error { kind: ResourceBusy, "
        "message: \"the updater cannot replace its own executable while it runs\" }"},
       "C:\\App\\update.exe",
       0},
      {{"Main app does not exist: C:\\App\\nope.exe"}, "C:\\App\\nope.exe", 0},
      {{"Failed to open dir: Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" }"}, "", 5},
      {{"Replacing C:\\App\\_new_a.dll with C:\\App\\a.dll", "Replacing C:\\App\\_new_b.dll with C:\\App\\b.dll"},
       "C:\\App\\b.dll",
       0},
      {{"Failed to rename: Os { code: -1073741790, kind: Uncategorized, message: \"x\" }"}, "", 0xC0000022},
  };
  for (const Case& c : cases) {
    // A fresh report for each case, since note_updater_line builds on what earlier lines left in
    // it.
    UpdaterReport report;
    for (const std::string& line : c.lines) note_updater_line(report, line);
    EXPECT_EQ(fake::utf8(report.path), c.path) << c.lines.back();
    EXPECT_EQ(report.code, c.code) << c.lines.back();
  }
}

}  // namespace
