// The watched update as a transaction on the in-memory Windows: the old
// version kept, the real updater's run, then the whole new version or the
// whole old one, with new and dropped files, on volumes with and without
// hard links, and with files held while the kit puts them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/host/transaction_fixture.h"

namespace {

using namespace win;

// The files of the kit's folder after an update that ended whole: no
// journal, nothing kept.
void expect_journal_gone() {
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal.tmp"));
  if (fake::exists(u"C:\\App\\_update_kit\\kept")) {
    EXPECT_TRUE(fake::list(u"C:\\App\\_update_kit\\kept").empty());
  }
}

// The journal entry of a target.
std::size_t entry_of(const Journal& journal, std::u16string_view target) {
  for (std::size_t i = 0; i < journal.entries.size(); ++i) {
    if (journal.entries[i].target == target) return i;
  }
  ADD_FAILURE() << "no entry for " << fake::utf8(target);
  return 0;
}

TEST_F(TransactionTest, AnUpdaterThatSucceedsLeavesTheWholeNewVersion) {
  auto lock = take_install_lock(kit_of(kApp));
  ASSERT_TRUE(lock.ok());
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok()) << journal.error().code;
  // The targets are kept as second names of the same files, in the walk's
  // order, and the journal is whole on disk before the updater runs.
  ASSERT_EQ(journal->entries.size(), 5u);
  EXPECT_EQ(journal->entries[0].target, u"mirn.exe");
  EXPECT_EQ(journal->entries[1].target, u"bin\\core.dll");
  EXPECT_EQ(journal->entries[2].target, u"data\\deep\\er\\settings.ini");
  EXPECT_EQ(journal->entries[entry_of(*journal, u"bin\\grammar.dll")].kind, EntryKind::add);
  EXPECT_EQ(journal->entries[entry_of(*journal, u"data\\old.dat")].kind, EntryKind::drop);
  EXPECT_EQ(fake::file_index(u"C:\\App\\_update_kit\\kept\\1"), fake::file_index(u"C:\\App\\bin\\core.dll"));
  EXPECT_EQ(read_journal(kit_of(kApp))->value(), *journal);
  EXPECT_EQ(install_tree(), before_) << "the keep step changed the install directory";

  ASSERT_EQ(run_updater(), 0u);
  UniqueFile log(open_engine_log());
  const Outcome outcome = settle(kit_of(kApp), *journal, 0, report_of_updater(), log.get(), nullptr);
  EXPECT_EQ(outcome.result, OutcomeResult::done);
  EXPECT_EQ(install_tree(), after_);
  expect_journal_gone();
  EXPECT_TRUE(kit_files(u"\\pending").empty()) << "the records were consumed";
  EXPECT_EQ(read_outcome(kit_of(kApp)).value(), outcome);
  EXPECT_EQ(log_text(), "update done: the new version is installed\n");
}

TEST_F(TransactionTest, AnUpdaterThatFailsPartWayLeavesTheWholeOldVersionStaged) {
  // The second rename fails: the first target is new, the rest staged.
  fake::fail("MoveFileExW", ERROR_ACCESS_DENIED).on(u"C:\\App\\bin\\_new_core.dll");
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(run_updater(), 101u);
  ASSERT_EQ(fake::content(u"C:\\App\\mirn.exe"), "app 2");
  UniqueFile log(open_engine_log());
  const Outcome outcome = settle(kit_of(kApp), *journal, 101, report_of_updater(), log.get(), nullptr);
  EXPECT_EQ(outcome.result, OutcomeResult::rolled_back);
  EXPECT_EQ(outcome.put_back, 1u);
  EXPECT_EQ(fake::utf8(outcome.failure_path), "C:\\App\\bin\\core.dll");
  EXPECT_EQ(outcome.failure_code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(install_tree(), before_);
  expect_journal_gone();
  EXPECT_EQ(kit_files(u"\\pending").size(), 3u) << "the records stay for the retry";
  EXPECT_EQ(log_text(),
            "put back C:\\App\\mirn.exe\n"
            "update rolled back: the old version is back, the new one still staged\n");
  EXPECT_EQ(read_outcome(kit_of(kApp)).value(), outcome);

  // Handing over again is a retry without a new download.
  fake::clear_faults();
  journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(run_updater(), 0u);
  EXPECT_EQ(settle(kit_of(kApp), *journal, 0, {}, nullptr, nullptr).result, OutcomeResult::done);
  EXPECT_EQ(install_tree(), after_);
}

// The updater's renames as the test makes them: some of them, then an end
// with a status that may not tell the truth.
TEST_F(TransactionTest, TheDiskDecidesNotTheStatus) {
  struct Case {
    const char* name;
    std::size_t renamed;  // how many of the three staged files the updater installed
    std::optional<DWORD> status;
    bool whole_new;  // otherwise whole old
  };
  const Case cases[] = {
      {"killed after one rename, 0 under Wine", 1, 0, false},
      {"killed before any rename", 0, 0, false},
      {"all renamed, but a status other than 0", 3, 1, false},
      {"all renamed, stopped before its status (a recovery)", 3, std::nullopt, true},
      {"all renamed", 3, 0, true},
  };
  const std::pair<const char16_t*, const char16_t*> renames[] = {
      {u"C:\\App\\_new_mirn.exe", u"C:\\App\\mirn.exe"},
      {u"C:\\App\\bin\\_new_core.dll", u"C:\\App\\bin\\core.dll"},
      {u"C:\\App\\data\\deep\\er\\_new_settings.ini", u"C:\\App\\data\\deep\\er\\settings.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::remove(kApp);
    SetUp();
    auto journal = keep_old_version(kit_of(kApp));
    ASSERT_TRUE(journal.ok());
    for (std::size_t i = 0; i < c.renamed; ++i) {
      ASSERT_TRUE(MoveFileExW(renames[i].first, renames[i].second, MOVEFILE_REPLACE_EXISTING));
    }
    EXPECT_EQ(judge(kApp, *journal).all_new, c.renamed == 3);
    // What the new version's update_recover asks before it waits for the
    // settle: whether the updater is past its last rename.
    EXPECT_EQ(updater_went_through(kApp, *journal), c.renamed == 3);
    Journal completing = *journal;
    completing.state = JournalState::completing;
    EXPECT_TRUE(updater_went_through(kApp, completing));
    settle(kit_of(kApp), *journal, c.status, {}, nullptr, nullptr);
    EXPECT_EQ(install_tree(), c.whole_new ? after_ : before_);
    expect_journal_gone();
  }
}

TEST_F(TransactionTest, WithoutHardLinksTheOldFilesAreKeptAsCopies) {
  struct Case {
    const char* name;
    bool fat;  // a FAT volume: no links, and every rename gives a file a new index
    bool fails;
  };
  for (const Case c : {Case{"links refused, success", false, false}, Case{"links refused, failure", false, true},
                       Case{"FAT, success", true, false}, Case{"FAT, failure", true, true}}) {
    SCOPED_TRACE(c.name);
    fake::reset();
    SetUp();
    if (c.fat) {
      fake::make_fat(u"C:");
    } else {
      fake::fail("CreateHardLinkW", ERROR_INVALID_FUNCTION).always();
    }
    if (c.fails) fake::fail("MoveFileExW", ERROR_ACCESS_DENIED).on(u"C:\\App\\bin\\_new_core.dll");
    auto journal = keep_old_version(kit_of(kApp));
    ASSERT_TRUE(journal.ok()) << journal.error().code;
    EXPECT_TRUE(journal->entries[1].copied);
    EXPECT_EQ(fake::content(u"C:\\App\\_update_kit\\kept\\1"), "core 1");
    EXPECT_NE(fake::file_index(u"C:\\App\\_update_kit\\kept\\1"), fake::file_index(u"C:\\App\\bin\\core.dll"));
    const DWORD status = run_updater();
    ASSERT_EQ(status, c.fails ? 101u : 0u);
    const Outcome outcome = settle(kit_of(kApp), *journal, status, {}, nullptr, nullptr);
    EXPECT_EQ(outcome.result, c.fails ? OutcomeResult::rolled_back : OutcomeResult::done);
    EXPECT_EQ(install_tree(), c.fails ? before_ : after_);
    EXPECT_TRUE(outcome.problem_path.empty()) << fake::utf8(outcome.problem_path);
    expect_journal_gone();
  }
}

TEST_F(TransactionTest, ATargetHeldWhileRollingBackIsWaitedForThenGivenUp) {
  fake::fail("MoveFileExW", ERROR_ACCESS_DENIED).on(u"C:\\App\\data\\deep\\er\\_new_settings.ini");
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(run_updater(), 101u);
  // A scanner opens the new core.dll for a moment.
  const auto scanner = fake::hold_open(u"C:\\App\\bin\\core.dll", FILE_SHARE_READ);
  fake::release_after_sleeps(scanner, 3);
  const std::size_t pauses = fake::pauses().size();
  Outcome outcome = settle(kit_of(kApp), *journal, 101, {}, nullptr, nullptr);
  EXPECT_EQ(outcome.result, OutcomeResult::rolled_back);
  EXPECT_EQ(fake::pauses().size() - pauses, 3u);
  EXPECT_EQ(install_tree(), before_);

  // One that does not let go: the kit waits a minute for it, puts the rest
  // back, and leaves the journal for a recovery.
  SetUp();
  fake::fail("MoveFileExW", ERROR_ACCESS_DENIED).on(u"C:\\App\\data\\deep\\er\\_new_settings.ini");
  journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(run_updater(), 101u);
  const auto holder = fake::hold_open(u"C:\\App\\bin\\core.dll", FILE_SHARE_READ);
  const std::int64_t start = fake::clock();
  UniqueFile log(open_engine_log());
  outcome = settle(kit_of(kApp), *journal, 101, {}, log.get(), nullptr);
  EXPECT_EQ(outcome.result, OutcomeResult::incomplete);
  EXPECT_EQ(fake::utf8(outcome.problem_path), "C:\\App\\bin\\core.dll");
  EXPECT_EQ(outcome.problem_code, ERROR_SHARING_VIOLATION);
  EXPECT_GE(fake::clock() - start, 50 * 10'000'000LL);
  EXPECT_EQ(fake::content(u"C:\\App\\mirn.exe"), "app 1") << "the others are put back";
  EXPECT_TRUE(fake::exists(u"C:\\App\\_update_kit\\journal"));
  EXPECT_EQ(log_text(),
            "put back C:\\App\\mirn.exe\n"
            "update not finished (a recovery goes on with it): C:\\App\\bin\\core.dll: The process cannot access "
            "the file because it is being used by another process. (os error 32)\n");
  fake::release(holder);
  auto recovered = recover(kit_of(kApp), nullptr, nullptr);
  ASSERT_TRUE(recovered.ok() && *recovered);
  EXPECT_EQ((*recovered)->result, OutcomeResult::rolled_back);
  EXPECT_TRUE((*recovered)->recovered);
  EXPECT_EQ(install_tree(), before_);
  expect_journal_gone();
}

// New and dropped files follow the rest: placed and deleted only after a
// success, taken back and kept by a rollback, even one that comes after
// the completion has begun placing them and then fails.
TEST_F(TransactionTest, NewAndDroppedFilesMoveWithTheWholeSet) {
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  // Before the hand-over nothing new appears under its final name.
  EXPECT_FALSE(fake::exists(u"C:\\App\\bin\\grammar.dll"));
  ASSERT_EQ(run_updater(), 0u);
  EXPECT_FALSE(fake::exists(u"C:\\App\\bin\\grammar.dll")) << "the updater placed a new file";
  // Placed by hand as a completion would, then a rollback: both go back.
  const std::size_t add = entry_of(*journal, u"bin\\grammar.dll");
  const std::size_t drop = entry_of(*journal, u"data\\old.dat");
  const Verdict before_completion = judge(kApp, *journal);
  const std::u16string content = std::u16string(kApp) + u"\\" + journal->entries[add].incoming;
  ASSERT_TRUE(MoveFileExW(content.c_str(), u"C:\\App\\bin\\grammar.dll", 0));
  ASSERT_TRUE(DeleteFileW(u"C:\\App\\data\\old.dat"));
  const Verdict placed = judge(kApp, *journal);
  EXPECT_EQ(before_completion.states[add], FileState::waiting);
  EXPECT_EQ(before_completion.states[drop], FileState::waiting);
  EXPECT_EQ(placed.states[add], FileState::placed);
  EXPECT_EQ(placed.states[drop], FileState::placed);
  UniqueFile log(open_engine_log());
  const Outcome outcome = roll_back(kit_of(kApp), *journal, placed, log.get());
  EXPECT_EQ(outcome.result, OutcomeResult::rolled_back);
  EXPECT_EQ(install_tree(), before_);
  EXPECT_EQ(log_text(),
            "took back C:\\App\\bin\\grammar.dll\n"
            "put back C:\\App\\data\\old.dat\n"
            "put back C:\\App\\data\\deep\\er\\settings.ini\n"
            "put back C:\\App\\bin\\core.dll\n"
            "put back C:\\App\\mirn.exe\n");
}

TEST_F(TransactionTest, TheNewVersionRewritingItsOwnFileCountsAsNew) {
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(run_updater(), 0u);
  // The restarted application replaces its settings before the watcher judges.
  fake::make_file(u"C:\\App\\data\\deep\\er\\settings.tmp", "settings 2, changed");
  ASSERT_TRUE(MoveFileExW(u"C:\\App\\data\\deep\\er\\settings.tmp", u"C:\\App\\data\\deep\\er\\settings.ini",
                          MOVEFILE_REPLACE_EXISTING));
  const Verdict verdict = judge(kApp, *journal);
  EXPECT_EQ(verdict.states[2], FileState::changed);
  EXPECT_TRUE(verdict.all_new);
  EXPECT_EQ(settle(kit_of(kApp), *journal, 0, {}, nullptr, nullptr).result, OutcomeResult::done);
  EXPECT_EQ(fake::content(u"C:\\App\\data\\deep\\er\\settings.ini"), "settings 2, changed");
}

TEST_F(TransactionTest, TheKeepStepRefusesWhatItCannotTakeBackAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    DWORD code;
  };
  const Case cases[] = {
      {"an unfinished update", [] { fake::make_file(u"C:\\App\\_update_kit\\journal", "x"); }, ERROR_INVALID_DATA},
      {"a staged file without a target", [] { fake::make_file(u"C:\\App\\bin\\_new_gone.dll"); }, ERROR_FILE_NOT_FOUND},
      {"a new file whose target exists", [] { fake::make_file(u"C:\\App\\bin\\grammar.dll"); }, ERROR_FILE_EXISTS},
      {"a new file without content",
       [] { fake::remove(std::u16string(kApp) + u"\\" + pending_record(u"bin\\grammar.dll", PendingKind::add).data); },
       ERROR_FILE_NOT_FOUND},
      {"a record in the wrong place",
       [] { fake::make_file(u"C:\\App\\_update_kit\\pending\\0000000000000000.add", "UPKP"); }, ERROR_INVALID_DATA},
      {"a staged file in the kit's folder", [] { fake::make_file(u"C:\\App\\_update_kit\\pending\\_new_x"); },
       ERROR_ACCESS_DENIED},
      {"a link as the kept folder",
       [] { fake::make_dir_link(u"C:\\App\\_update_kit\\kept", u"C:\\Windows", fake::kJunction); },
       ERROR_REPARSE_POINT_ENCOUNTERED},
      {"a link to a directory on a new file's way",
       [] {
         fake::remove(u"C:\\App\\bin");
         fake::make_dir_link(u"C:\\App\\bin", u"C:\\Elsewhere", fake::kJunction);
       },
       ERROR_REPARSE_POINT_ENCOUNTERED},
      {"a file index that cannot be read", [] { fake::fail("NtQueryInformationFile", ERROR_ACCESS_DENIED).at(3); },
       ERROR_ACCESS_DENIED},
      {"a size that cannot be read",
       [] { fake::fail("GetFileInformationByHandleEx", ERROR_INVALID_FUNCTION).on(u"C:\\App\\bin\\core.dll"); },
       ERROR_INVALID_FUNCTION},
      {"a directory's volume that cannot be read",
       [] { fake::fail("GetFileInformationByHandle", ERROR_ACCESS_DENIED).on(u"C:\\App\\_update_kit\\kept"); },
       ERROR_ACCESS_DENIED},
      {"a directory that cannot be opened for its volume",
       [] { fake::fail("CreateFileW", ERROR_SHARING_VIOLATION).on(u"C:\\App\\data\\deep\\er"); },
       ERROR_SHARING_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    SetUp();
    c.setup();
    const fake::Tree before = install_tree();
    const bool had_journal = fake::exists(u"C:\\App\\_update_kit\\journal");
    auto journal = keep_old_version(kit_of(kApp));
    ASSERT_FALSE(journal.ok());
    EXPECT_EQ(journal.error().code, static_cast<std::int32_t>(c.code));
    EXPECT_EQ(install_tree(), before);
    EXPECT_EQ(fake::exists(u"C:\\App\\_update_kit\\journal"), had_journal);
    if (!fake::is_dir(u"C:\\App\\_update_kit\\kept") || fake::exists(u"C:\\App\\_update_kit\\kept\\0")) {
      EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\kept\\0")) << "a kept file is left";
    }
  }
  // A whole journal of an earlier update makes the keep wait for a recovery.
  fake::reset();
  SetUp();
  ASSERT_TRUE(keep_old_version(kit_of(kApp)).ok());
  auto again = keep_old_version(kit_of(kApp));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, static_cast<std::int32_t>(ERROR_BUSY));
}

// A file the judge cannot look at is not taken for new: the rest is put
// back, the journal stays, and a recovery that can look finishes the
// rollback with that file.
TEST_F(TransactionTest, AFileTheJudgeCannotLookAtLeavesItsRollbackToARecovery) {
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"its index", [] { fake::fail("NtQueryInformationFile", ERROR_ACCESS_DENIED).on(u"C:\\App\\bin\\core.dll"); }},
      {"its size", [] { fake::fail("GetFileInformationByHandleEx", ERROR_INVALID_FUNCTION).on(u"C:\\App\\mirn.exe"); }},
      {"its directory's volume",
       [] { fake::fail("GetFileInformationByHandle", ERROR_ACCESS_DENIED).on(u"C:\\App\\data\\deep\\er"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    SetUp();
    auto journal = keep_old_version(kit_of(kApp));
    ASSERT_TRUE(journal.ok());
    ASSERT_EQ(run_updater(), 0u);
    c.fault();
    const Outcome outcome = settle(kit_of(kApp), *journal, 0, report_of_updater(), nullptr, nullptr);
    EXPECT_EQ(outcome.result, OutcomeResult::incomplete);
    EXPECT_TRUE(fake::exists(u"C:\\App\\_update_kit\\journal"));
    fake::clear_faults();
    auto recovered = recover(kit_of(kApp), nullptr, nullptr);
    ASSERT_TRUE(recovered.ok() && *recovered);
    EXPECT_EQ((*recovered)->result, OutcomeResult::rolled_back);
    EXPECT_EQ(install_tree(), before_);
    expect_journal_gone();
  }
}

// The volume serial, slow to ask for under Wine, is read per directory:
// more staged files in the same directories ask for it no more often.
TEST_F(TransactionTest, VolumeSerialsAreReadPerDirectoryNotPerFile) {
  struct Counts {
    std::size_t keep = 0;
    std::size_t judge = 0;
  };
  const auto counts = [this](int extra_files) {
    fake::reset();
    SetUp();
    for (int i = 0; i < extra_files; ++i) {
      const std::u16string dir = i % 2 == 0 ? u"C:\\App\\bin\\" : u"C:\\App\\data\\deep\\er\\";
      const std::u16string name = u"extra" + fake::utf16(std::to_string(i)) + u".dll";
      fake::make_file(dir + name, "old");
      fake::make_file(dir + u"_new_" + name, "new");
    }
    Counts c;
    std::size_t before = fake::count("GetFileInformationByHandle");
    auto journal = keep_old_version(kit_of(kApp));
    EXPECT_TRUE(journal.ok());
    c.keep = fake::count("GetFileInformationByHandle") - before;
    if (!journal.ok()) return c;
    EXPECT_EQ(journal->entries.size(), 5u + static_cast<std::size_t>(extra_files));
    before = fake::count("GetFileInformationByHandle");
    EXPECT_FALSE(judge(kApp, *journal).all_new);
    c.judge = fake::count("GetFileInformationByHandle") - before;
    return c;
  };
  const Counts few = counts(0);
  const Counts many = counts(40);
  EXPECT_EQ(many.keep, few.keep);
  EXPECT_EQ(many.judge, few.judge);
  // One per directory that the journal's files lie in: the install
  // directory, bin, data, data\deep\er, the kept and the pending folders
  // (each of the 12 fingerprints of the 5 entries asked for it before).
  EXPECT_LE(few.keep, 6u);
  EXPECT_LE(few.judge, 6u);
}

// After an update every staged name is gone, and under Wine a missing
// name costs a search of its whole directory: the judge reads each
// directory once and looks up no name that its listing lacks.
TEST_F(TransactionTest, TheJudgeLooksUpNoStagedNameThatTheUpdateRemoved) {
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(run_updater(), 0u);
  fake::clear_log();
  EXPECT_TRUE(judge(kApp, *journal).all_new);
  for (const char16_t* staged :
       {u"C:\\App\\_new_mirn.exe", u"C:\\App\\bin\\_new_core.dll", u"C:\\App\\data\\deep\\er\\_new_settings.ini"}) {
    EXPECT_EQ(fake::count("CreateFileW", staged), 0u) << fake::utf8(staged);
  }
  std::vector<std::u16string> listed = fake::subjects("FindFirstFileExW");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a directory listed twice";
  // Nothing the update left needs the kept files to be told apart.
  EXPECT_EQ(fake::count("CreateFileW", u"C:\\App\\_update_kit\\kept\\0"), 0u);
}

// Where the listing cannot tell, the judge looks the name up: the states
// come out as without the listing.
TEST_F(TransactionTest, TheJudgeLooksUpWhatItsListingsCannotTell) {
  struct Case {
    const char* name;
    std::function<void()> scene;  // after the keep step, before the judge
    bool renamed;                 // the updater ran
    FileState core;               // bin\core.dll's entry
  };
  const Case cases[] = {
      {"a directory that cannot be listed, after the update", [] { fake::deny_listing(u"C:\\App\\bin"); }, true,
       FileState::replaced},
      {"a directory that cannot be listed, before it", [] { fake::deny_listing(u"C:\\App\\bin"); }, false,
       FileState::old},
      {"the staged name in another case",
       [] { ASSERT_TRUE(MoveFileExW(u"C:\\App\\bin\\_new_core.dll", u"C:\\App\\bin\\_NEW_CORE.DLL", 0)); }, false,
       FileState::old},
      {"another name beyond ASCII, of the staged name's length",
       [] { ASSERT_TRUE(MoveFileExW(u"C:\\App\\bin\\_new_core.dll", u"C:\\App\\bin\\_new_\u00c7ore.dll", 0)); }, false,
       FileState::staged_lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    SetUp();
    auto journal = keep_old_version(kit_of(kApp));
    ASSERT_TRUE(journal.ok());
    if (c.renamed) {
      ASSERT_EQ(run_updater(), 0u);
    }
    c.scene();
    const Verdict verdict = judge(kApp, *journal);
    EXPECT_EQ(verdict.states[entry_of(*journal, u"bin\\core.dll")], c.core);
    EXPECT_EQ(verdict.all_new, c.renamed);
  }
}

TEST_F(TransactionTest, OneWatchedUpdateAtATime) {
  EXPECT_FALSE(watched_update_runs(kit_of(kApp)));
  auto lock = take_install_lock(kit_of(kApp));
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(watched_update_runs(kit_of(kApp)));
  EXPECT_TRUE(holds_install_lock(kit_of(kApp), lock->get()));
  UniqueFile other(CreateFileW(u"C:\\App\\readme.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
  EXPECT_FALSE(holds_install_lock(kit_of(kApp), other.get()));
  auto second = take_install_lock(kit_of(kApp));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, static_cast<std::int32_t>(ERROR_BUSY));
  lock->reset();
  EXPECT_FALSE(watched_update_runs(kit_of(kApp)));
  EXPECT_TRUE(take_install_lock(kit_of(kApp)).ok());

  // A recovery waits for an updater that still runs (a killed watcher's).
  EXPECT_FALSE(updater_runs(kApp));
  const auto running = fake::hold_open(u"C:\\App\\update.exe", FILE_SHARE_READ);
  auto recovered = recover(kit_of(kApp), nullptr, nullptr);
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().code, static_cast<std::int32_t>(ERROR_BUSY));
  fake::release(running);
}

TEST_F(TransactionTest, ARecoveryWithoutAJournalClearsWhatAStoppedKeepLeft) {
  fake::make_file(u"C:\\App\\_update_kit\\kept\\0", "core 1");
  fake::make_file(u"C:\\App\\_update_kit\\journal.tmp", "half");
  auto recovered = recover(kit_of(kApp), nullptr, nullptr);
  ASSERT_TRUE(recovered.ok());
  EXPECT_FALSE(*recovered);
  EXPECT_TRUE(kit_files(u"\\kept").empty());
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal.tmp"));
  EXPECT_EQ(install_tree(), before_);
  // A journal that is not whole is never acted on.
  fake::make_file(u"C:\\App\\_update_kit\\journal", "UPKJ torn");
  recovered = recover(kit_of(kApp), nullptr, nullptr);
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().code, static_cast<std::int32_t>(ERROR_INVALID_DATA));
  EXPECT_EQ(install_tree(), before_);
}

}  // namespace
