// The new version's added and dropped files on the in-memory Windows: the
// rules of update_stage_new_file and update_stage_removal as a table, what
// the check says about their records, the plain hand-over's refusal, the
// discard, and the command's forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client/api/kit.h"
#include "client/store/kit_folder.h"
#include "client/store/pending.h"
#include "client/platform/platform.h"
#include "client/command/stage_command.h"
#include "core/paths.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

// The path literals in the cases spell out C:\App instead of using this constant, so a change here
// has to be made in them as well.
const char16_t* const kApp = u"C:\\App";
// Lies outside the install, so a before-and-after view of the install never shows it. SetUp gives
// it the content "grammar 2", and the digests and the expected "=grammar 2" entries below depend
// on that text.
const char16_t* const kSource = u"D:\\new\\grammar.dll";

// The fixture couples three views of the same state. new_file and removal go through the kit's
// calls, pending reads back what those calls wrote, and check asks the kit for its verdict on it.
// The table tests call SetUp themselves for each case, so it must be able to run many times within
// one test.
class NewFilesTest : public FakeWindowsTest {
 protected:
  // Entries have the form path=content, and a trailing backslash makes an empty directory. The
  // cases need this exact mix: bin\core.dll as a file that exists, plugins as a directory without
  // files, and no lang directory at all.
  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(kApp, {u"update.exe=updater", u"update-stage.exe=command", u"mirn.exe=app 1", u"bin\\core.dll=core 1",
                     u"long directory\\old.dll=old", u"data\\settings.ini=settings 1", u"plugins\\"});
    // Gives the directory a second name, so that cases can pass LONGDI~1\new.dll and expect the
    // record to say long directory\new.dll.
    fake::set_short_name(u"C:\\App\\long directory", u"LONGDI~1");
    fake::make_file(kSource, "grammar 2");
  }

  // What waits in the pending folder: "add {target}={content}" and
  // "drop {target}", in the watcher's order, and any other file by name.
  static std::vector<std::string> pending() {
    std::vector<std::string> out;
    // Reads through the kit's own record reader, so a record that a call wrote but the reader
    // refuses shows up as a failed comparison here.
    auto records = read_pending_records(kit_of(kApp));
    // An unreadable folder becomes an ordinary list entry with its error code. The comparison in
    // the test then fails and prints the reason, and the error result is not dereferenced.
    if (!records.ok()) return {"unreadable: " + std::to_string(records.error().code)};
    // File names that a record accounts for: the record itself and, for a new file, its content.
    // Whatever the folder holds beyond these is reported at the end.
    std::vector<std::u16string> known;
    for (const PendingRecord& r : *records) {
      known.emplace_back(file_name(r.record).value_or(u""));
      // A removal has no content file, so the loop has to move on before it looks at r.data.
      if (r.kind == PendingKind::drop) {
        out.push_back("drop " + fake::utf8(r.target));
        continue;
      }
      known.emplace_back(file_name(r.data).value_or(u""));
      // The data path in a record is relative to the install directory, hence the prefix. If the
      // content has gone, the entry reads "<no content>" and does not pass for an empty file.
      const auto content = fake::content(std::u16string(kApp) + u"\\" + r.data);
      out.push_back("add " + fake::utf8(r.target) + "=" + content.value_or("<no content>"));
    }
    const std::u16string folder = std::u16string(kApp) + u"\\_update_kit\\pending";
    // Calls that are refused may leave no pending folder at all, which counts as nothing waiting
    // and must not reach the listing below.
    if (!fake::exists(folder)) return out;
    for (const std::u16string& name : fake::list(folder)) {
      // This makes an expected list a check for leftovers too: a temporary file or an orphaned
      // content file would appear as "other name" and break the comparison, even with {} expected.
      if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back("other " + fake::utf8(name));
    }
    return out;
  }

  // A null digest stages the source without comparing its hash. A non-null one must point to the
  // 32 raw bytes of a SHA-256, not to its hex text.
  static DWORD new_file(const char16_t* target, const unsigned char* digest = nullptr) {
    return kit::stage_new_file(kApp, target, kSource, digest);
  }
  static DWORD removal(const char16_t* target) { return kit::stage_removal(kApp, target); }
  // Takes the problem text from a zero-filled buffer and cuts it at the first NUL, because the
  // string would otherwise keep its full 4096 characters. With no text written, the line comes out
  // empty.
  static DWORD check(std::u16string* line = nullptr) {
    std::u16string problem(4096, u'\0');
    const DWORD code = kit::check_staged(kApp, u"mirn.exe", problem.data(), problem.size());
    if (line != nullptr) *line = problem.substr(0, problem.find(u'\0'));
    return code;
  }
};

using Pending = std::vector<std::string>;

// Every rule of the two calls: the code, and what waits afterwards; the
// install itself never changes before the hand-over.
TEST_F(NewFilesTest, TheRulesOfNewAndDroppedFiles) {
  // fake::sha256 returns raw bytes in a string. The pointers below borrow from these two strings,
  // so both have to outlive the calls in the table.
  const std::string digest = fake::sha256("grammar 2");
  const std::string wrong = fake::sha256("something else");
  const auto* good = reinterpret_cast<const unsigned char*>(digest.data());
  const auto* bad = reinterpret_cast<const unsigned char*>(wrong.data());
  // A case runs setup, then call, and compares the code and the pending folder. Both functions are
  // stored and run only in the loop, after SetUp has built a fresh install.
  struct Case {
    const char* name;
    // Left empty when the standard install is enough. What it does to the install happens before
    // the snapshot, so it counts as the starting state.
    std::function<void()> setup;
    std::function<DWORD()> call;
    DWORD code;
    // The entries must stand in the order that pending returns them, since the vectors are
    // compared as they are.
    Pending after;
  };
  const Case cases[] = {
      // New files.
      {"a new file in a directory that exists",
       {},
       [&] { return new_file(u"bin\\grammar.dll", good); },
       0,
       {"add bin\\grammar.dll=grammar 2"}},
      {"without a digest", {}, [] { return new_file(u"grammar.dll"); }, 0, {"add grammar.dll=grammar 2"}},
      {"a directory on the way by its short name",
       {},
       [] { return new_file(u"LONGDI~1\\new.dll"); },
       0,
       {"add long directory\\new.dll=grammar 2"}},
      {"a hash that differs", {}, [&] { return new_file(u"bin\\grammar.dll", bad); }, ERROR_INVALID_DATA, {}},
      {"a target that exists (stage a replacement)",
       {},
       [] { return new_file(u"bin\\core.dll"); },
       ERROR_FILE_EXISTS,
       {}},
      {"a target that exists under another case", {}, [] { return new_file(u"BIN\\CORE.DLL"); }, ERROR_FILE_EXISTS, {}},
      {"a directory with the target's name",
       {},
       [] { return new_file(u"plugins"); },
       ERROR_DIRECTORY_NOT_SUPPORTED,
       {}},
      {"a directory on the way that does not exist",
       {},
       [] { return new_file(u"lang\\de.dll"); },
       ERROR_PATH_NOT_FOUND,
       {}},
      {"a file on the way", {}, [] { return new_file(u"bin\\core.dll\\x.dll"); }, ERROR_PATH_NOT_FOUND, {}},
      {"an absolute target", {}, [] { return new_file(u"C:\\App\\bin\\grammar.dll"); }, ERROR_BAD_PATHNAME, {}},
      {"a .. piece", {}, [] { return new_file(u"bin\\..\\grammar.dll"); }, ERROR_BAD_PATHNAME, {}},
      {"a device name", {}, [] { return new_file(u"bin\\nul.dll"); }, ERROR_INVALID_NAME, {}},
      {"a staged name", {}, [] { return new_file(u"bin\\_new_grammar.dll"); }, ERROR_INVALID_NAME, {}},
      {"a name of the kit's temporary files",
       {},
       [] { return new_file(u"bin\\_stage_0123456789abcdef.tmp"); },
       ERROR_INVALID_NAME,
       {}},
      {"update.exe.next (a new updater is staged as one)",
       {},
       [] { return new_file(u"update.exe.next"); },
       ERROR_INVALID_NAME,
       {}},
      {"a watcher's copy's name",
       {},
       [] { return new_file(u"update-watch-0123456789abcdef.exe"); },
       ERROR_INVALID_NAME,
       {}},
      {"in the kit's folder", {}, [] { return new_file(u"_update_kit\\pending\\x.add"); }, ERROR_ACCESS_DENIED, {}},
      {"a link on the way",
       [] { fake::make_dir_link(u"C:\\App\\linked", u"C:\\Elsewhere", fake::kJunction); },
       [] { return new_file(u"linked\\x.dll"); },
       ERROR_REPARSE_POINT_ENCOUNTERED,
       {}},
      {"the kit's folder is a file",
       [] { fake::make_file(u"C:\\App\\_update_kit", "x"); },
       [] { return new_file(u"bin\\grammar.dll"); },
       ERROR_DIRECTORY,
       {}},
      {"a source that does not exist",
       {},
       [] { return kit::stage_new_file(kApp, u"bin\\grammar.dll", u"D:\\new\\gone.dll", nullptr); },
       ERROR_FILE_NOT_FOUND,
       {}},
      {"staged again: the content replaced, the first name kept",
       [] { ASSERT_EQ(kit::stage_new_file(kApp, u"bin\\grammar.dll", u"C:\\App\\mirn.exe", nullptr), 0u); },
       [] { return new_file(u"BIN\\Grammar.DLL"); },
       0,
       {"add bin\\grammar.dll=grammar 2"}},
      {"staged again with a hash that differs: the earlier one stays",
       [] { ASSERT_EQ(kit::stage_new_file(kApp, u"bin\\grammar.dll", u"C:\\App\\mirn.exe", nullptr), 0u); },
       [&] { return new_file(u"bin\\grammar.dll", bad); },
       ERROR_INVALID_DATA,
       {"add bin\\grammar.dll=app 1"}},
      {"a new file where a removal was recorded (the file is there)",
       [] { ASSERT_EQ(removal(u"bin\\core.dll"), 0u); },
       [] { return new_file(u"bin\\core.dll"); },
       ERROR_FILE_EXISTS,
       {"drop bin\\core.dll"}},
      // Dropped files.
      {"a file that the new version drops", {}, [] { return removal(u"bin\\core.dll"); }, 0, {"drop bin\\core.dll"}},
      {"by its short name, recorded by its long one",
       {},
       [] { return removal(u"LONGDI~1\\old.dll"); },
       0,
       {"drop long directory\\old.dll"}},
      {"recorded again",
       [] { ASSERT_EQ(removal(u"bin\\core.dll"), 0u); },
       [] { return removal(u"bin/CORE.dll"); },
       0,
       {"drop bin\\core.dll"}},
      {"a target that does not exist (nothing recorded)",
       {},
       [] { return removal(u"bin\\gone.dll"); },
       ERROR_FILE_NOT_FOUND,
       {}},
      {"a directory on the way that does not exist",
       {},
       [] { return removal(u"lang\\de.dll"); },
       ERROR_PATH_NOT_FOUND,
       {}},
      {"a directory (the application removes those)",
       {},
       [] { return removal(u"plugins"); },
       ERROR_DIRECTORY_NOT_SUPPORTED,
       {}},
      {"update.exe", {}, [] { return removal(u"update.exe"); }, ERROR_BUSY, {}},
      {"update.exe.next (the kit's)",
       [] { fake::make_file(u"C:\\App\\update.exe.next", "MZ"); },
       [] { return removal(u"update.exe.next"); },
       ERROR_INVALID_NAME,
       {}},
      {"in the kit's folder",
       [] { ASSERT_EQ(removal(u"bin\\core.dll"), 0u); },
       [] { return removal(u"_update_kit\\pending\\d.remove"); },
       ERROR_ACCESS_DENIED,
       {"drop bin\\core.dll"}},
      {"a staged name",
       [] { fake::make_file(u"C:\\App\\bin\\_new_core.dll", "core 2"); },
       [] { return removal(u"bin\\_new_core.dll"); },
       ERROR_INVALID_NAME,
       {}},
      {"a new file staged before: taken back (the last call decides)",
       [] { ASSERT_EQ(new_file(u"bin\\grammar.dll"), 0u); },
       [] { return removal(u"bin\\grammar.dll"); },
       0,
       {}},
      {"a new file staged before, then its name appeared: taken back and dropped",
       [] {
         // Order matters: with grammar.dll already in place, the kit would refuse to stage it as
         // new. So it is staged first and the file appears afterwards. The removal then has two
         // things to do, withdraw the new file and record the drop.
         ASSERT_EQ(new_file(u"bin\\grammar.dll"), 0u);
         fake::make_file(u"C:\\App\\bin\\grammar.dll", "grammar 1");
       },
       [] { return removal(u"bin\\grammar.dll"); },
       0,
       {"drop bin\\grammar.dll"}},
      {"a new file where the file was dropped and is gone by now",
       [] {
         // While core.dll exists, a new file of that name is refused with ERROR_FILE_EXISTS, as a
         // case above shows. Once the file is gone the call succeeds and leaves the earlier
         // removal in place, so both records wait, with the new file listed first.
         ASSERT_EQ(removal(u"bin\\core.dll"), 0u);
         fake::remove(u"C:\\App\\bin\\core.dll");
       },
       [] { return new_file(u"bin\\core.dll"); },
       0,
       {"add bin\\core.dll=grammar 2", "drop bin\\core.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected lists assume that nothing waits from the case before. Without a fresh install,
    // the first staged grammar.dll would turn up in the cases after it.
    SetUp();
    // Calling an empty std::function throws, hence the test. An ASSERT inside a setup leaves only
    // that lambda: the failure is recorded, but the case still goes on to its call.
    if (c.setup) c.setup();
    // Taken after the setup and before the call, so that a difference found later can only come
    // from the call.
    const fake::Tree before = fake::read_tree(kApp);
    std::vector<std::u16string> install;
    for (const auto& line : before) {
      // Paths in the tree are relative to the install, so the kit's own folder is recognised by
      // its prefix. It is left out because the calls are meant to write there.
      if (!line.starts_with(kKitFolder)) install.push_back(line);
    }
    EXPECT_EQ(c.call(), c.code);
    EXPECT_EQ(pending(), c.after);
    std::vector<std::u16string> now;
    for (const auto& line : fake::read_tree(kApp)) {
      if (!line.starts_with(kKitFolder)) now.push_back(line);
    }
    EXPECT_EQ(now, install) << "the install changed before the hand-over";
    // Holds for refused calls as well: an error path that returns without closing a file or
    // directory handle fails here, under the name of its case.
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

// What the check says about the records: each problem the watcher would
// refuse the update for, named in one line.
TEST_F(NewFilesTest, TheCheckLooksAtTheRecordsAsTheWatcherWill) {
  // Unlike the table above, each case starts from one valid new file and one valid removal, and
  // setup then disturbs one of them. The code and the line show whether the check notices.
  struct Case {
    const char* name;
    std::function<void()> setup;
    DWORD code;
    // Compared as a prefix, so wording after it can vary. An empty prefix fits any line, which
    // leaves the cases with code 0 to be decided by their code.
    const char* line;  // the problem's path and the start of what it says
  };
  const Case cases[] = {
      {"a new and a dropped file", {}, 0, ""},
      {"the dropped file gone already", [] { fake::remove(u"C:\\App\\data\\settings.ini"); }, 0, ""},
      {"the dropped file held by another process (the watcher waits)",
       [] { fake::hold_open(u"C:\\App\\data\\settings.ini", FILE_SHARE_READ); }, 0, ""},
      {"the new file's target appeared", [] { fake::make_file(u"C:\\App\\bin\\grammar.dll", "another"); },
       ERROR_FILE_EXISTS, "C:\\App\\bin\\grammar.dll: a new file, but its target exists already"},
      {"the new file's directory went", [] { fake::remove(u"C:\\App\\bin"); }, ERROR_PATH_NOT_FOUND,
       "C:\\App\\bin\\grammar.dll: a new file, but its directory does not exist"},
      {"the new file's content went",
       [] { fake::remove(std::u16string(kApp) + u"\\" + pending_record(u"bin\\grammar.dll", PendingKind::add).data); },
       ERROR_FILE_NOT_FOUND, "C:\\App\\bin\\grammar.dll: a new file whose content"},
      {"the dropped file is also staged", [] { fake::make_file(u"C:\\App\\data\\_new_settings.ini", "settings 2"); },
       ERROR_ALREADY_EXISTS, "C:\\App\\data\\settings.ini: recorded as dropped, and staged as a replacement"},
      {"the dropped file became a directory",
       [] {
         // The file has to go before a directory can take its name. The removal was recorded while
         // this was still a file, as the call itself refuses a directory.
         fake::remove(u"C:\\App\\data\\settings.ini");
         fake::make_dir(u"C:\\App\\data\\settings.ini");
       },
       ERROR_DIRECTORY_NOT_SUPPORTED, "C:\\App\\data\\settings.ini: recorded as dropped, but it is a directory"},
      {"the dropped file is read-only (it could not be deleted)",
       [] { fake::set_read_only(u"C:\\App\\data\\settings.ini"); }, ERROR_ACCESS_DENIED,
       "C:\\App\\data\\settings.ini: recorded as dropped, but it cannot be opened for writing"},
      {"a torn record", [] { fake::make_file(u"C:\\App\\_update_kit\\pending\\0123456789abcdef.add", "UPKP torn"); },
       ERROR_INVALID_DATA, "C:\\App\\_update_kit\\pending: a record of a new or dropped file is torn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    SetUp();
    // Both records must exist before setup runs, because the calls would refuse some of these
    // states themselves, such as a target that already exists. ASSERT stops the test here, as the
    // results below mean nothing without the records.
    ASSERT_EQ(new_file(u"bin\\grammar.dll"), 0u);
    ASSERT_EQ(removal(u"data\\settings.ini"), 0u);
    if (c.setup) c.setup();
    std::u16string line;
    EXPECT_EQ(check(&line), c.code);
    EXPECT_TRUE(fake::utf8(line).starts_with(c.line)) << fake::utf8(line);
    // The watched hand-over refuses for the same problem, starting nothing.
    if (c.code != 0) {
      // The same code from both calls shows that a caller can ask check_staged first and learn
      // what the hand-over would answer.
      EXPECT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\update.log"), c.code);
      EXPECT_TRUE(fake::processes().empty());
    }
  }
}

// The plain hand-over cannot place new files or delete dropped ones: it
// starts nothing while any is recorded; a discard deletes the records,
// counting each file, and then it hands over.
TEST_F(NewFilesTest, ThePlainHandOverRefusesWhileRecordsWaitAndADiscardClearsThem) {
  // A staged replacement is just a file with the _new_ prefix beside its target. It needs no
  // record, and it is here so that the discard has both kinds to clear.
  fake::make_file(u"C:\\App\\bin\\_new_core.dll", "core 2");
  ASSERT_EQ(new_file(u"bin\\grammar.dll"), 0u);
  ASSERT_EQ(removal(u"data\\settings.ini"), 0u);
  // Neither form may start a process, because the updater run on its own would leave the recorded
  // files undone. The state itself is valid, as the successful check below confirms.
  EXPECT_EQ(kit::hand_over(kApp, u"mirn.exe", nullptr), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(kit::hand_over(kApp, u"", nullptr), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(fake::processes().empty());
  EXPECT_EQ(check(), 0u) << "the watched hand-over places them";

  DWORD removed = 0;
  EXPECT_EQ(kit::discard_staged(kApp, &removed), 0u);
  // One for _new_core.dll, two for grammar.dll (record and content) and one for the removal: 1 + 2
  // + 1 = 4.
  EXPECT_EQ(removed, 4u) << "the staged file, the new file's record and content, the removal's record";
  EXPECT_EQ(pending(), Pending{});
  // The same call that was refused above now succeeds, so the waiting records were the reason for
  // the refusal.
  EXPECT_EQ(kit::hand_over(kApp, u"mirn.exe", nullptr), 0u);
  EXPECT_EQ(fake::processes().size(), 1u);
}

// `stage ... --new` (its options in any order) and `stage-removal`.
TEST_F(NewFilesTest, TheCommandStagesNewFilesAndRecordsRemovals) {
  std::u16string hex;
  // The bytes must be unsigned: a signed char of 0x80 or more would be negative, and so would the
  // index after the shift. A byte 0xA7 gives index 10, then 7, and appends "a7".
  for (const unsigned char c : fake::sha256("grammar 2")) {
    hex += u"0123456789abcdef"[c >> 4];
    hex += u"0123456789abcdef"[c & 15];
  }
  // Three targets, so that the option orders do not overwrite one another: --new alone, --new
  // before --sha256, and --new after the digest.
  EXPECT_EQ(run_stage_command({u"stage", kApp, u"bin\\grammar.dll", kSource, u"--new"}), 0);
  EXPECT_EQ(run_stage_command({u"stage", kApp, u"grammar.dll", kSource, u"--new", u"--sha256", hex}), 0);
  EXPECT_EQ(run_stage_command({u"stage", kApp, u"plugins\\grammar.dll", kSource, u"--sha256", hex, u"--new"}), 0);
  EXPECT_EQ(run_stage_command({u"stage-removal", kApp, u"data\\settings.ini"}), 0);
  Pending recorded = pending();
  // Sorting makes the comparison independent of the order in which the reader returns the records,
  // which is not the subject here.
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (Pending{"add bin\\grammar.dll=grammar 2", "add grammar.dll=grammar 2",
                               "add plugins\\grammar.dll=grammar 2", "drop data\\settings.ini"}));
  // Checked before the refusals below, while any text on the stream could only come from the four
  // successful commands.
  EXPECT_EQ(fake::stderr_text(), "");

  // Exit code 1 means that the command was understood but the kit refused it. The 80 in the
  // message is ERROR_FILE_EXISTS, the code that the table above expects for the same target.
  EXPECT_EQ(run_stage_command({u"stage", kApp, u"bin\\core.dll", kSource, u"--new"}), 1);
  EXPECT_TRUE(fake::stderr_text().starts_with(
      "update-stage: cannot stage the new file bin\\core.dll from D:\\new\\grammar.dll: "))
      << fake::stderr_text();
  EXPECT_TRUE(fake::stderr_text().ends_with("(os error 80)\n")) << fake::stderr_text();
  // The next message is compared whole, so the text of the refusal before it has to be cleared
  // first.
  reset_streams();
  fake::set_stream(fake::Std::Err, {});
  EXPECT_EQ(run_stage_command({u"stage-removal", kApp, u"bin\\gone.dll"}), 1);
  EXPECT_EQ(fake::stderr_text(),
            "update-stage: cannot record the removal of bin\\gone.dll in C:\\App: The system cannot find the file "
            "specified. (os error 2)\n");

  using Args = std::vector<std::u16string>;
  // Malformed lines end with 2 and the usage text, apart from the 1 of a refused operation: an
  // option given twice, --sha256 with no value or with --new where its digest belongs, and too few
  // or too many arguments.
  for (const Args& args : {Args{u"stage", kApp, u"x.dll", kSource, u"--new", u"--new"},
                           Args{u"stage", kApp, u"x.dll", kSource, u"--new", u"--sha256"},
                           Args{u"stage", kApp, u"x.dll", kSource, u"--sha256", hex, u"--sha256", hex},
                           Args{u"stage", kApp, u"x.dll", kSource, u"--sha256", u"--new"}, Args{u"stage-removal", kApp},
                           Args{u"stage-removal", kApp, u"a", u"b"}}) {
    reset_streams();
    fake::set_stream(fake::Std::Err, {});
    EXPECT_EQ(run_stage_command(args), 2);
    EXPECT_TRUE(fake::stderr_text().starts_with("usage: update-stage stage ")) << fake::stderr_text();
  }
}

}  // namespace
