// The watcher around the real updater on the in-memory Windows: the old
// version kept before the updater starts, the whole new version or the
// whole old one after it, the application back once after a failure, and
// one watched update of an install directory at a time.
#include <gtest/gtest.h>

#include <functional>

#include <string>

#include "client/api/kit.h"
#include "client/hand_over/prepared_update.h"
#include "client/hand_over/process.h"
#include "client/store/install_lock.h"
#include "client/command/stage_command.h"
#include "client/watch/watch.h"
#include "core/paths.h"
#include "core/walk.h"
#include "tests/host/transaction_fixture.h"

namespace {

using namespace win;

class WatchedUpdateTest : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
    // The updater's process runs the real updater.
    fake::on_process_start([](const fake::ProcessRequest& request) {
      if (request.application && request.application->ends_with(u"\\update.exe")) run_real_updater();
    });
  }
  void TearDown() override {
    fake::on_process_start({});
    TransactionTest::TearDown();
  }

  // The log as the hand-over opens it: others may write and read it.
  static HANDLE open_shared_log() {
    return CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0);
  }
  // The real updater in the started process, its lines going to the log it
  // was given, as the real one's do, and its status the process's.
  static void run_real_updater() {
    const DWORD status = run_updater();
    UniqueFile log(open_shared_log());
    const std::string lines = fake::stdout_text() + fake::stderr_text();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(log.get(), lines.data(), static_cast<DWORD>(lines.size()), &written));
    fake::set_exit_code(status);
  }
  static int watch() {
    UniqueFile log(open_shared_log());
    return run_watcher(kApp, u"mirn.exe", log.get());
  }

  // The command lines of the processes started after the updater.
  static std::vector<std::u16string> restarts() {
    std::vector<std::u16string> lines;
    for (const auto& p : fake::processes()) {
      if (p.application && p.application->ends_with(u"\\mirn.exe") && p.command_line) lines.push_back(*p.command_line);
    }
    return lines;
  }
};

TEST_F(WatchedUpdateTest, AnUpdaterThatFailsPartWayEndsWithTheWholeOldVersionStagedAndOneRestart) {
  // The second rename fails: the first target is new by then.
  fake::fail("MoveFileExW", ERROR_ACCESS_DENIED).on(u"C:\\App\\bin\\_new_core.dll");
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(install_tree(), before_) << "every target old, every staged file new and staged";
  EXPECT_EQ(kit_files(u"\\kept"), std::vector<std::u16string>{});
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
  EXPECT_EQ(kit_files(u"\\pending").size(), 3u) << "the records stay for a retry";
  EXPECT_EQ(restarts(), std::vector<std::u16string>{u"\"C:\\App\\mirn.exe\" --update-failed=101"});
  const std::string log = log_text();
  EXPECT_NE(log.find("updater exit status: 101\nput back C:\\App\\mirn.exe\nupdate rolled back: "), std::string::npos)
      << log;
  const auto outcome = read_outcome(kit_of(kApp));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->result, OutcomeResult::rolled_back);
  EXPECT_EQ(outcome->status, 101u);
  EXPECT_EQ(outcome->put_back, 1u);
  EXPECT_EQ(fake::utf8(outcome->failure_path), "C:\\App\\bin\\core.dll");
  EXPECT_EQ(outcome->failure_code, ERROR_ACCESS_DENIED);
}

TEST_F(WatchedUpdateTest, AnUpdaterThatSucceedsLeavesTheNewVersionAndAnEmptyKitFolder) {
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(install_tree(), after_);
  EXPECT_EQ(kit_files(u"\\kept"), std::vector<std::u16string>{});
  EXPECT_EQ(kit_files(u"\\pending"), std::vector<std::u16string>{});
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
  // The updater started the application; the watcher did not.
  EXPECT_EQ(restarts(), std::vector<std::u16string>{u"\"C:\\App\\mirn.exe\""});
  EXPECT_TRUE(log_text().ends_with("updater exit status: 0\nupdate done: the new version is installed\n"))
      << log_text();
  EXPECT_EQ(read_outcome(kit_of(kApp))->result, OutcomeResult::done);
}

TEST_F(WatchedUpdateTest, OneWatchedUpdateAtATime) {
  {
    auto lock = take_install_lock(kit_of(kApp));
    ASSERT_TRUE(lock.ok());
    // A second hand-over is refused; a second watcher starts nothing.
    fake::make_file(u"C:\\App\\update-stage.exe", "the kit's command");
    before_ = install_tree();
    EXPECT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
    EXPECT_EQ(watch(), 1);
    EXPECT_TRUE(fake::processes().empty());
    EXPECT_TRUE(log_text().ends_with("another watched update of C:\\App runs: nothing started\n")) << log_text();
    EXPECT_EQ(install_tree(), before_);
  }
  // A journal left by a stopped watcher: the discard deletes nothing, and
  // the hand-over leaves the check to the watcher, which finishes that
  // update first.
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  fake::make_file(u"C:\\App\\bin\\_new_gone.dll", "the check would refuse this");
  DWORD removed = 7;
  EXPECT_EQ(kit::discard_staged(kApp, &removed), ERROR_BUSY);
  EXPECT_EQ(removed, 0u);
  EXPECT_TRUE(fake::exists(u"C:\\App\\bin\\_new_gone.dll"));
  EXPECT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), 0u);
  EXPECT_EQ(watch(), 1);
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
  const std::string log = log_text();
  EXPECT_NE(log.find("recovered a stopped update: update rolled back"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot hand over: C:\\App\\bin\\_new_gone.dll: staged, but its target"), std::string::npos)
      << log;
  EXPECT_EQ(restarts().back(), u"\"C:\\App\\mirn.exe\" --update-failed=2");
  // Without the journal the discard takes the records of new and dropped
  // files as well.
  EXPECT_EQ(kit::discard_staged(kApp, &removed), 0u);
  EXPECT_EQ(removed, 7u);  // four staged files, three pending files
  EXPECT_EQ(kit_files(u"\\pending"), std::vector<std::u16string>{});
}

// A recovery from the application at its start: nothing to do without a
// journal, refused while the update still runs, and otherwise a watcher
// that waits for the application's end and finishes the update.
TEST_F(WatchedUpdateTest, ARecoveryStartsAWatcherOnlyForAStoppedUpdate) {
  fake::make_file(u"C:\\App\\update-stage.exe", "the kit's command");
  before_ = install_tree();
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), 0u);
  EXPECT_TRUE(fake::processes().empty());
  EXPECT_EQ(install_tree(), before_);
  EXPECT_EQ(log_text(), "earlier run\n");

  // A watcher stopped while its updater failed part-way.
  fake::fail("MoveFileExW", ERROR_ACCESS_DENIED).on(u"C:\\App\\bin\\_new_core.dll");
  ASSERT_TRUE(keep_old_version(kit_of(kApp)).ok());
  ASSERT_EQ(run_updater(), 101u);
  ASSERT_EQ(fake::content(u"C:\\App\\mirn.exe"), "app 2");
  fake::clear_faults();
  const std::size_t started = fake::processes().size();
  {
    auto lock = take_install_lock(kit_of(kApp));
    EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  }
  {
    const auto running = fake::hold_open(u"C:\\App\\update.exe", FILE_SHARE_READ);
    EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
    fake::release(running);
  }
  EXPECT_EQ(fake::processes().size(), started);

  fake::queue_random(0x77);
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_SUCCESS_RESTART_REQUIRED);
  ASSERT_EQ(fake::processes().size(), started + 1);
  const fake::ProcessRequest& watcher = fake::processes().back();
  const std::u16string start = u"C:\\App\\update-watch-0000000000000077.exe watch C:\\App mirn.exe --after ";
  ASSERT_TRUE(watcher.command_line && watcher.command_line->starts_with(start)) << fake::utf8(*watcher.command_line);
  ASSERT_TRUE(watcher.handle_list);
  ASSERT_EQ(watcher.handle_list->size(), 2u) << "the log and the caller's process";
  EXPECT_NE((*watcher.handle_list)[1].find("(inheritable)"), std::string::npos) << (*watcher.handle_list)[1];
  EXPECT_NE(fake::log_text().find("DuplicateHandle"), std::string::npos);
  EXPECT_TRUE(fake::exists(u"C:\\App\\_update_kit\\journal")) << "the recovery itself touches nothing";
  fake::remove(u"C:\\App\\update-watch-0000000000000077.exe");  // the watcher's copy

  // The watcher, once the application has ended: the old version back,
  // and the application with 995.
  HANDLE caller = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &caller, 0, FALSE, 0));
  UniqueHandle owned(caller);
  {
    UniqueFile log(open_shared_log());
    EXPECT_EQ(run_watcher(kApp, u"mirn.exe", log.get(), caller), 0);
  }
  EXPECT_EQ(install_tree(), before_);
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
  EXPECT_EQ(restarts().back(), u"\"C:\\App\\mirn.exe\" --update-failed=995");
  EXPECT_NE(log_text().find("recovered a stopped update: update rolled back"), std::string::npos) << log_text();
  EXPECT_TRUE(read_outcome(kit_of(kApp))->recovered);

  // The command's forms.
  using Args = std::vector<std::u16string>;
  for (const Args& wrong : {Args{u"recover", kApp, u"mirn.exe"}, Args{u"watch", kApp, u"mirn.exe", u"--after", u"x"},
                            Args{u"watch", kApp, u"mirn.exe", u"--after", u"0"}}) {
    EXPECT_EQ(run_stage_command(wrong), 2);
  }
  EXPECT_EQ(run_stage_command({u"recover", kApp, u"mirn.exe", u"--log", u"C:\\Logs\\update.log"}), 0);
}

// A time limit: an updater still running then is ended with ERROR_TIMEOUT
// (whatever it replaced goes back), one that ends before it is left alone,
// and one that cannot be ended leaves the journal for a recovery.
TEST_F(WatchedUpdateTest, AnUpdaterStillRunningAtTheTimeLimitIsEndedAndTheOldVersionComesBack) {
  struct Case {
    const char* name;
    bool hangs;                   // the updater replaces one file, then waits for ever
    bool refuses_to_end = false;  // TerminateProcess fails
    std::u16string restart;       // the application's command line ("": the updater's start alone)
    std::string log_part;
    OutcomeResult result = OutcomeResult::rolled_back;
    bool finishing = false;   // it installs everything and ends 1 s past the limit
    std::uint32_t limit = 5;  // seconds; 0: the caller sets none (the default)
    std::uint32_t given_up_after = 5;
  };
  const Case cases[] = {
      {"hangs", true, false, u"\"C:\\App\\mirn.exe\" --update-failed=1460",
       "Replacing C:\\App\\_new_mirn.exe with C:\\App\\mirn.exe\ngave up on the updater after 5 s: ended it\n"
       "updater exit status: 1460\nput back C:\\App\\mirn.exe\nupdate rolled back: "},
      {"ends in time", false, false, u"\"C:\\App\\mirn.exe\"",
       "updater exit status: 0\nupdate done: the new version is installed\n", OutcomeResult::done},
      {"past its last rename at the limit", false, false, u"\"C:\\App\\mirn.exe\"",
       "updater exit status: 0\nupdate done: the new version is installed\n", OutcomeResult::done, true},
      {"cannot be ended", true, true, u"\"C:\\App\\mirn.exe\" --update-failed=5",
       "gave up on the updater after 5 s: ended it\ncould not end the updater: "},
      {"hangs, no limit set: the default, ten minutes", true, false, u"\"C:\\App\\mirn.exe\" --update-failed=1460",
       "gave up on the updater after 600 s: ended it\n", OutcomeResult::rolled_back, false, 0, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {  // a fresh world for each case
      TearDown();
      SetUp();
    }
    if (c.hangs) {
      fake::on_process_start([](const fake::ProcessRequest& request) {
        if (!request.application || !request.application->ends_with(u"\\update.exe")) return;
        ASSERT_TRUE(MoveFileExW(u"C:\\App\\_new_mirn.exe", u"C:\\App\\mirn.exe", MOVEFILE_REPLACE_EXISTING));
        UniqueFile log(open_shared_log());
        const std::string line = "Replacing C:\\App\\_new_mirn.exe with C:\\App\\mirn.exe\n";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written));
        fake::keep_running();
      });
    }
    if (c.finishing) {
      // The real updater's run, then its process lasts till 1 s past the
      // limit.
      fake::on_process_start([](const fake::ProcessRequest& request) {
        if (!request.application || !request.application->ends_with(u"\\update.exe")) return;
        run_real_updater();
        fake::keep_running(6000);
      });
    }
    if (c.refuses_to_end) fake::fail("TerminateProcess", ERROR_ACCESS_DENIED);
    const ULONGLONG start = GetTickCount64();
    {
      UniqueFile log(open_shared_log());
      WatchSettings settings;
      if (c.limit != 0) settings.request.give_up_after_seconds = c.limit;
      EXPECT_EQ(run_watcher(kApp, u"mirn.exe", log.get(), nullptr, settings), c.refuses_to_end ? 1 : 0);
    }
    const std::string log = log_text();
    EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
    if (!c.hangs) {
      EXPECT_EQ(log.find("gave up"), std::string::npos) << log;
    }
    EXPECT_EQ(restarts(), std::vector<std::u16string>{c.restart});
    if (c.refuses_to_end) {
      EXPECT_TRUE(fake::exists(u"C:\\App\\_update_kit\\journal")) << "the recovery finishes it";
      continue;
    }
    EXPECT_EQ(install_tree(), c.result == OutcomeResult::done ? after_ : before_);
    EXPECT_EQ(kit_files(u"\\kept"), std::vector<std::u16string>{});
    EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
    const auto outcome = read_outcome(kit_of(kApp));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->result, c.result);
    if (c.hangs) {
      EXPECT_EQ(outcome->status, ERROR_TIMEOUT);
      // Given up at the limit, not before, and not much after (the fake's
      // clock moves by the watcher's pauses only).
      EXPECT_GE(GetTickCount64() - start, 1000u * c.given_up_after);
      EXPECT_LE(GetTickCount64() - start, 1000u * c.given_up_after + 1000u);
    }
  }
}

// A watcher stopped in its keep step, before its journal: the kept files
// and the temporary journal are garbage. The application's recovery clears
// them, but not while a watcher holds the lock (it may be keeping now).
// A watched update is one thing from the moment its hand-over takes the
// install lock until its settle has ended: while it runs, every call that
// would change what is staged, check it or hand over again is refused
// with ERROR_BUSY and changes nothing (and a stage begun before it is not
// committed into it).
TEST_F(WatchedUpdateTest, WhileAWatchedUpdateRunsEveryCallSeesItAndChangesNothing) {
  fake::make_file(u"C:\\App\\update-stage.exe", "the kit's command");
  fake::make_file(u"D:\\Downloads\\core", "core 3");
  fake::make_file(u"D:\\Downloads\\updater", "MZ not even a program");
  update_stage* begun_before = nullptr;
  ASSERT_EQ(kit::stage_begin_unhashed(kApp, u"readme.txt", &begun_before), 0u);
  ASSERT_EQ(kit::stage_write(begun_before, "readme 2", 8), 0u);
  const std::vector<std::u16string> kit_before = fake::read_tree(kApp);
  auto lock = take_install_lock(kit_of(kApp));  // as the hand-over takes it for its watcher
  ASSERT_TRUE(lock.ok());
  // The stage ends, as a commit always ends it, with nothing staged.
  EXPECT_EQ(kit::stage_commit(begun_before, nullptr), ERROR_BUSY);
  std::vector<std::u16string> without_stage = kit_before;
  std::erase_if(without_stage, [](const std::u16string& line) { return line.starts_with(u"_stage_"); });
  EXPECT_EQ(fake::read_tree(kApp), without_stage);
  const std::size_t started = fake::processes().size();
  struct Case {
    const char* name;
    std::function<DWORD()> call;
  };
  const Case cases[] = {
      {"update_stage_begin",
       [] {
         update_stage* stage = nullptr;
         return kit::stage_begin(kApp, u"bin\\core.dll", &stage);
       }},
      {"update_stage_begin_unhashed",
       [] {
         update_stage* stage = nullptr;
         return kit::stage_begin_unhashed(kApp, u"bin\\core.dll", &stage);
       }},
      {"update_stage_file", [] { return kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\core", nullptr); }},
      {"update_stage_new_file",
       [] { return kit::stage_new_file(kApp, u"bin\\other.dll", u"D:\\Downloads\\core", nullptr); }},
      {"update_stage_removal", [] { return kit::stage_removal(kApp, u"readme.txt"); }},
      {"update_stage_updater", [] { return kit::stage_updater(kApp, u"D:\\Downloads\\updater", nullptr); }},
      {"update_discard_staged", [] { return kit::discard_staged(kApp, nullptr); }},
      {"update_check_staged", [] { return kit::check_staged(kApp, u"mirn.exe", nullptr, 0); }},
      {"update_hand_over", [] { return kit::hand_over(kApp, u"mirn.exe", u"C:\\Logs\\update.log"); }},
      {"update_hand_over_watched", [] { return kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log"); }},
      {"update_recover", [] { return kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), ERROR_BUSY);
    EXPECT_EQ(fake::read_tree(kApp), without_stage) << "nothing changed";
    EXPECT_EQ(fake::processes().size(), started) << "nothing started";
  }
  // The check says why in its line.
  char16_t line[512];
  EXPECT_EQ(kit::check_staged(kApp, u"mirn.exe", line, std::size(line)), ERROR_BUSY);
  EXPECT_EQ(std::u16string(line),
            u"C:\\App: a watched update of it runs (what is staged is that update's until it ends)");
  // Once it has ended, the calls go on as before.
  lock->reset();
  EXPECT_EQ(kit::check_staged(kApp, u"mirn.exe", nullptr, 0), 0u);
  EXPECT_EQ(kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\core", nullptr), 0u);
  EXPECT_EQ(fake::content(u"C:\\App\\bin\\_new_core.dll"), "core 3");
}

// An outcome can be taken once, so that the application tells its user
// once: the first take gives it and marks it, a second finds none (259);
// reading it still works; the next watched update's keep deletes it.
// A watcher that settled as far as it could (a file it could not put back)
// left an incomplete outcome with what stopped the update: the updater's
// 101, its file and code. The recovery that finishes the update keeps that
// first cause beside the fact that it finished it, and the application it
// starts gets --update-failed=101, not 995.
TEST_F(WatchedUpdateTest, TheFirstCauseSurvivesTheRecovery) {
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  Outcome left;
  left.result = OutcomeResult::incomplete;
  left.status = 101;
  left.failure_path = u"C:\\App\\bin\\core.dll";
  left.failure_code = ERROR_ACCESS_DENIED;
  left.problem_path = u"C:\\App\\bin\\core.dll";
  left.problem_code = ERROR_SHARING_VIOLATION;
  ASSERT_TRUE(write_outcome(kit_of(kApp), left).ok());
  HANDLE caller = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &caller, 0, FALSE, 0));
  UniqueHandle owned(caller);
  {
    UniqueFile log(open_shared_log());
    EXPECT_EQ(run_watcher(kApp, u"mirn.exe", log.get(), caller), 0);
  }
  EXPECT_EQ(install_tree(), before_);
  EXPECT_EQ(restarts().back(), u"\"C:\\App\\mirn.exe\" --update-failed=101");
  const auto outcome = read_outcome(kit_of(kApp));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->result, OutcomeResult::rolled_back);
  EXPECT_TRUE(outcome->recovered);
  EXPECT_EQ(outcome->status, 101u);
  EXPECT_EQ(outcome->failure_path, u"C:\\App\\bin\\core.dll");
  EXPECT_EQ(outcome->failure_code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(WatchedUpdateTest, AnOutcomeIsTakenOnce) {
  kit::LastOutcome last;
  EXPECT_EQ(kit::take_outcome(kApp, &last), ERROR_NO_MORE_ITEMS) << "none ever ran";
  Outcome done;
  done.status = 0;
  ASSERT_TRUE(write_outcome(kit_of(kApp), done).ok());
  EXPECT_EQ(kit::take_outcome(kApp, &last), 0u);
  EXPECT_EQ(last.result, static_cast<std::uint32_t>(OutcomeResult::done));
  EXPECT_EQ(kit::take_outcome(kApp, &last), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(kit::last_outcome(kApp, &last), 0u) << "a taken outcome is still read";
  EXPECT_EQ(last.result, static_cast<std::uint32_t>(OutcomeResult::done));

  // The command: the JSON line once, then nothing and 259.
  ASSERT_TRUE(write_outcome(kit_of(kApp), done).ok());
  const std::size_t printed = fake::stdout_text().size();
  EXPECT_EQ(run_stage_command({u"outcome", kApp, u"--take"}), 0);
  EXPECT_TRUE(fake::stdout_text().substr(printed).starts_with(R"({"result":"done",)")) << fake::stdout_text();
  const std::size_t after = fake::stdout_text().size();
  EXPECT_EQ(run_stage_command({u"outcome", kApp, u"--take"}), 259);
  EXPECT_EQ(fake::stdout_text().size(), after) << "nothing printed";
  EXPECT_EQ(fake::stderr_text(), "");

  // A watched update that begins says not-started until it ends, untaken.
  ASSERT_TRUE(begin_outcome(kit_of(kApp)).ok());
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  EXPECT_EQ(kit::last_outcome(kApp, &last), 0u);
  EXPECT_EQ(last.result, static_cast<std::uint32_t>(OutcomeResult::not_started));
  std::vector<std::u16string> files = kit_files(u"");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::u16string>{u"journal", u"journal.reserve", u"kept", u"outcome", u"outcome.reserve",
                                                u"outcome.taken", u"pending", u"window.reserve"}));
  EXPECT_EQ(run_stage_command({u"outcome", kApp, u"--take"}), 0);
  EXPECT_TRUE(fake::stdout_text().substr(after).starts_with(R"({"result":"not-started","recovered":false,)"))
      << fake::stdout_text();
  (void)settle(kit_of(kApp), *journal, 1, UpdaterReport{}, nullptr, nullptr);
  EXPECT_EQ(kit::take_outcome(kApp, &last), 0u) << "the end of the update, untaken";
  EXPECT_EQ(last.result, static_cast<std::uint32_t>(OutcomeResult::rolled_back));
  files = kit_files(u"");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::u16string>{u"kept", u"outcome.taken", u"pending"})) << "no room left taken";
}

TEST_F(WatchedUpdateTest, ARecoveryClearsWhatAStoppedKeepLeft) {
  fake::make_file(u"C:\\App\\update-stage.exe", "the kit's command");
  fake::make_file(u"C:\\App\\_update_kit\\kept\\0", "app 1");
  fake::make_file(u"C:\\App\\_update_kit\\journal.tmp", "half a journal");
  {
    // A watcher that holds the lock may be keeping now: the update runs.
    auto lock = take_install_lock(kit_of(kApp));
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
    EXPECT_EQ(kit_files(u"\\kept"), std::vector<std::u16string>{u"0"});
  }
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), 0u);
  EXPECT_TRUE(fake::processes().empty());
  EXPECT_EQ(kit_files(u"\\kept"), std::vector<std::u16string>{});
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal.tmp"));
  EXPECT_EQ(log_text(), "earlier run\n");
}

// The new version, started by the updater just before it ends, asks for a
// recovery while the watcher still settles: it waits for the watcher and
// then finds nothing to finish. Asked in the middle of an update (a file
// still old), the recovery is refused at once.
TEST_F(WatchedUpdateTest, TheNewVersionsRecoveryWaitsForTheWatcherToSettle) {
  fake::make_file(u"C:\\App\\update-stage.exe", "the kit's command");
  auto lock = take_install_lock(kit_of(kApp));
  ASSERT_TRUE(lock.ok());
  auto journal = keep_old_version(kit_of(kApp));
  ASSERT_TRUE(journal.ok());
  int pauses = 0;
  fake::on_pause([&] { ++pauses; });
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  EXPECT_EQ(pauses, 0);

  for (const JournalEntry& e : journal->entries) {
    if (e.kind != EntryKind::replace) continue;
    ASSERT_TRUE(
        MoveFileExW(join_path(kApp, e.incoming).c_str(), join_path(kApp, e.target).c_str(), MOVEFILE_REPLACE_EXISTING));
  }
  // The watcher settles at the third pause: its journal gone, its lock let go.
  fake::on_pause([&] {
    if (++pauses != 3) return;
    ASSERT_TRUE(DeleteFileW(u"C:\\App\\_update_kit\\journal"));
    lock->reset();
  });
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), 0u);
  EXPECT_EQ(pauses, 3);
  EXPECT_TRUE(fake::processes().empty());
  fake::on_pause({});
}

TEST_F(WatchedUpdateTest, TheLastOutcomeForEachWayAnUpdateEnds) {
  kit::LastOutcome last;
  EXPECT_EQ(kit::last_outcome(kApp, &last), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kit::last_outcome(kApp, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(run_stage_command({u"outcome", kApp}), 1);
  EXPECT_TRUE(fake::stderr_text().starts_with("update-stage: cannot read the last outcome in C:\\App: "));

  struct Case {
    Outcome outcome;
    std::string json;
  };
  Outcome done;
  done.status = 0;
  Outcome back;
  back.result = OutcomeResult::rolled_back;
  back.status = 101;
  back.failure_path = u"C:\\App\\bin\\core \"1\".dll";
  back.failure_code = ERROR_ACCESS_DENIED;
  back.put_back = 2;
  Outcome stuck;
  stuck.result = OutcomeResult::incomplete;
  stuck.recovered = true;
  stuck.problem_path = u"C:\\App\\bin\\core.dll";
  stuck.problem_code = ERROR_SHARING_VIOLATION;
  const std::vector<Case> cases = {
      {done, R"({"result":"done","recovered":false,"status":0,"error_code":0,"path":"","put_back":0})"},
      {back, R"({"result":"rolled-back","recovered":false,"status":101,"error_code":5,)"
             R"("path":"C:\\App\\bin\\core \"1\".dll","put_back":2})"},
      {stuck, R"({"result":"incomplete","recovered":true,"status":null,"error_code":0,"path":"","put_back":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(write_outcome(kit_of(kApp), c.outcome).ok());
    ASSERT_EQ(kit::last_outcome(kApp, &last), 0u);
    EXPECT_EQ(last.result, static_cast<std::uint32_t>(c.outcome.result));
    EXPECT_EQ(last.recovered, c.outcome.recovered ? 1u : 0u);
    EXPECT_EQ(last.has_status, c.outcome.status ? 1u : 0u);
    EXPECT_EQ(last.status, c.outcome.status.value_or(0));
    EXPECT_EQ(last.error_code, c.outcome.failure_code);
    EXPECT_EQ(last.path, c.outcome.failure_path);
    const std::size_t printed = fake::stdout_text().size();
    EXPECT_EQ(run_stage_command({u"outcome", kApp}), 0);
    EXPECT_EQ(fake::stdout_text().substr(printed), c.json + "\n");
  }
  // A torn file is no outcome.
  fake::make_file(u"C:\\App\\_update_kit\\outcome", "UPKO torn");
  EXPECT_EQ(kit::last_outcome(kApp, &last), ERROR_INVALID_DATA);
}

// The hand-over starts the updater itself, held at its first target, and
// then the watcher, which runs here once the hand-over has returned, with
// copies of the handles it inherits; the updater runs once nothing holds
// that target any more.
class HandedOverUpdateTest : public WatchedUpdateTest {
 protected:
  void SetUp() override {
    WatchedUpdateTest::SetUp();
    fake::make_file(u"C:\\App\\update-stage.exe", "the kit's command");
    before_ = install_tree();
    after_.push_back(u"update-stage.exe=the kit's command");
    after_ = sorted(after_);
    std::vector<Path> staged;
    ASSERT_FALSE(find_staged_files(kApp, staged));
    ASSERT_FALSE(staged.empty());
    first_target_ = staged.front();
    first_target_.erase(first_target_.find_last_of(u'\\') + 1, 5);  // "_new_"
    fake::on_process_start([this](const fake::ProcessRequest& request) {
      const std::u16string app = request.application.value_or(u"");
      if (app.ends_with(u"\\update.exe")) {
        updater_ = request.id;
        held_at_start_ = !first_target_free();
        fake::keep_running();
      } else if (app.find(u"\\update-watch-") != std::u16string::npos) {
        hand_off_ = inherited_hand_off(request.command_line.value_or(u""));
      }
    });
    fake::on_pause([this] {
      if (updater_ == 0 || ran_ || !first_target_free()) return;
      ran_ = true;
      kept_before_it_ran_ = fake::exists(u"C:\\App\\_update_kit\\journal");
      run_real_updater();
      fake::end_running(updater_);
    });
  }
  void TearDown() override {
    fake::on_pause({});
    WatchedUpdateTest::TearDown();
  }

  bool first_target_free() const {
    UniqueFile probe(CreateFileW(first_target_.c_str(), GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0));
    return probe.valid();
  }

  // What the watcher of the command line's " --updater L,H,J,U,N" inherits:
  // its own copies of the four handles, made as it starts.
  static std::optional<UpdaterHandOff> inherited_hand_off(const std::u16string& command_line) {
    const std::size_t at = command_line.find(u" --updater ");
    if (at == std::u16string::npos) return std::nullopt;
    std::vector<std::uint64_t> values;
    const std::string text = fake::utf8(command_line.substr(at + 11));
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      values.push_back(std::stoull(text.substr(start, comma - start)));
      start = comma + 1;
    }
    if (values.size() != 5) return std::nullopt;
    UpdaterHandOff hand_off;
    for (auto [i, handle] : {std::pair{0, &hand_off.lock}, std::pair{1, &hand_off.held}, std::pair{2, &hand_off.job},
                             std::pair{3, &hand_off.updater}}) {
      const HANDLE given = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(values[static_cast<std::size_t>(i)]));
      if (!DuplicateHandle(GetCurrentProcess(), given, GetCurrentProcess(), handle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return std::nullopt;
      }
    }
    hand_off.log_at = static_cast<std::int64_t>(values[4]);
    return hand_off;
  }

  // The hand-over, then its watcher once the hand-over has returned (and
  // closed its own handles); the watcher's exit status.
  int hand_over_and_watch() {
    EXPECT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), 0u);
    if (!hand_off_) return -1;
    UniqueFile log(open_shared_log());
    WatchSettings settings;
    settings.hand_off = hand_off_;
    return run_watcher(kApp, u"mirn.exe", log.get(), nullptr, settings);
  }

  // The install without the watcher's copy, which stays while it runs.
  fake::Tree install_without_copies() {
    fake::Tree tree = install_tree();
    std::erase_if(tree, [](const std::u16string& name) { return name.starts_with(u"update-watch-"); });
    return tree;
  }

  Path first_target_;
  DWORD updater_ = 0;
  bool ran_ = false;
  bool kept_before_it_ran_ = false;
  bool held_at_start_ = false;
  std::optional<UpdaterHandOff> hand_off_;
};

TEST_F(HandedOverUpdateTest, TheUpdaterStartsFirstAndGoesOnOnlyOnceTheOldVersionIsKept) {
  EXPECT_EQ(hand_over_and_watch(), 0);
  ASSERT_GE(fake::processes().size(), 2u);
  EXPECT_EQ(fake::processes()[0].application, u"C:\\App\\update.exe");
  EXPECT_NE(fake::processes()[0].creation_flags & CREATE_SUSPENDED, 0u) << "it runs in its job from its start";
  EXPECT_NE(fake::processes()[1].application->find(u"\\update-watch-"), std::u16string::npos);
  EXPECT_TRUE(held_at_start_) << "the updater started with its first target free";
  EXPECT_TRUE(ran_) << "the held target was never let go";
  EXPECT_TRUE(kept_before_it_ran_) << "the updater went on before the old version was kept";
  EXPECT_EQ(install_without_copies(), after_);
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
  EXPECT_EQ(restarts(), std::vector<std::u16string>{u"\"C:\\App\\mirn.exe\""});
  const std::string log = log_text();
  // The updater's first line, written before the watcher ran, is read.
  EXPECT_NE(log.find("Replacing "), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("updater exit status: 0\nupdate done: the new version is installed\n")) << log;
  EXPECT_EQ(read_outcome(kit_of(kApp))->result, OutcomeResult::done);
}

TEST_F(HandedOverUpdateTest, AKeepThatFailsEndsTheWaitingUpdaterBeforeItChangedAnything) {
  fake::fail("CreateHardLinkW", ERROR_ACCESS_DENIED).always();
  EXPECT_EQ(hand_over_and_watch(), 1);
  EXPECT_FALSE(ran_);
  EXPECT_EQ(install_without_copies(), before_);
  EXPECT_EQ(kit_files(u"\\kept"), std::vector<std::u16string>{});
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
  EXPECT_EQ(restarts(), std::vector<std::u16string>{u"\"C:\\App\\mirn.exe\" --update-failed=5"});
  EXPECT_NE(log_text().find("could not keep the old version in C:\\App: "), std::string::npos) << log_text();
}

// The watcher of a prepared update, with the handles a prepare hands it:
// the lock, the updater suspended in its job, the preparer, and the
// events. What ends its wait is set before it runs: the hand-over's go, a
// cancel, or the preparer's end.
class PreparedUpdateTest : public WatchedUpdateTest {
 protected:
  enum class End { go, cancel, preparer_ended, updater_ended };

  // The watcher's exit status; `end` happens before it runs.
  int watch_prepared(End end) {
    const KitPaths kit = kit_of(kApp);
    UniqueHandle lock = std::move(take_install_lock(kit).value());
    UniqueHandle job = std::move(updater_job().value());
    ProcessStart start = std::move(updater_start(kApp, u"mirn.exe").value());
    UniqueFile log(open_shared_log());
    UniqueHandle thread;
    start.log = log.get();
    start.job = job.get();
    start.suspended_thread = &thread;
    UniqueHandle updater = std::move(start_process(start).value());
    updater_ = fake::processes().back().id;
    // The application that prepared it: it runs unless it has ended.
    fake::make_file(u"C:\\Other\\app.exe");
    fake::on_process_start([this, end](const fake::ProcessRequest& request) {
      const std::u16string app = request.application.value_or(u"");
      if (app.ends_with(u"\\update.exe")) run_real_updater();
      if (app.ends_with(u"\\app.exe") && end != End::preparer_ended) fake::keep_running();
    });
    ProcessStart other;
    other.application = u"C:\\Other\\app.exe";
    other.command_line = u"app.exe";
    other.current_directory = u"C:\\Other";
    UniqueHandle preparer = std::move(start_process(other).value());
    const Path name = install_lock_name(kit).value();
    UniqueHandle ready(CreateEventW((name + u"-ready").c_str()));
    UniqueHandle go(CreateEventW((name + u"-go").c_str()));
    UniqueHandle cancel(CreateEventW((name + u"-cancel").c_str()));
    if (end == End::go) {
      EXPECT_EQ(let_prepared_go(kit), std::optional<DWORD>(0));
    }
    if (end == End::cancel) {
      EXPECT_TRUE(SetEvent(cancel.get()));
    }
    if (end == End::updater_ended) fake::end_running(updater_);
    ready_ = ready.get();
    WatchSettings settings;
    settings.prepared = PreparedHandOff{lock.take(),   job.take(),      updater.take(),
                                        thread.take(), preparer.take(), ready.get(),
                                        go.take(),     cancel.take(),   0};
    // The watcher owns what it was handed; the ready event stays ours to look at.
    UniqueHandle ready_copy;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), ready.get(), GetCurrentProcess(), ready_copy.put(), 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    (void)ready.take();
    const int status = run_watcher(kApp, u"mirn.exe", log.get(), nullptr, settings);
    was_ready_ = WaitForSingleObject(ready_copy.get(), 0) == WAIT_OBJECT_0;
    return status;
  }

  DWORD updater_ = 0;
  HANDLE ready_ = nullptr;
  bool was_ready_ = false;
};

TEST_F(PreparedUpdateTest, LetGoItInstallsTheNewVersionAndEndedOrCancelledItChangesNothing) {
  struct Case {
    const char* name;
    End end;
    bool installed;
    std::optional<OutcomeResult> outcome;  // none: no outcome file
  };
  const Case cases[] = {
      {"the hand-over lets it go", End::go, true, OutcomeResult::done},
      {"cancelled", End::cancel, false, std::nullopt},
      {"its preparer ended without a hand-over", End::preparer_ended, false, OutcomeResult::not_started},
      {"its suspended updater ended (killed)", End::updater_ended, false, OutcomeResult::not_started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(watch_prepared(c.end), 0);
    EXPECT_TRUE(was_ready_) << "the prepare was never told that the old version is kept";
    EXPECT_EQ(install_tree(), c.installed ? after_ : before_);
    EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
    EXPECT_EQ(kit_files(u"\\kept"), std::vector<std::u16string>{});
    EXPECT_FALSE(watched_update_runs(kit_of(kApp))) << "the lock is still held";
    EXPECT_EQ(let_prepared_go(kit_of(kApp)), std::nullopt) << "a prepared update still waits";
    // The updater starts the new version itself; an undone update starts nothing.
    EXPECT_EQ(restarts().size(), c.installed ? 1u : 0u);
    const auto outcome = read_outcome(kit_of(kApp));
    EXPECT_EQ(outcome.ok() ? std::optional(outcome->result) : std::nullopt, c.outcome);
    if (!c.installed) {
      EXPECT_NE(log_text().find("update not started: nothing changed\n"), std::string::npos) << log_text();
      EXPECT_EQ(kit_files(u"\\pending").size(), 3u) << "the records stay for a later hand-over";
    }
    if (c.end == End::updater_ended) {
      EXPECT_NE(log_text().find("the prepared update's updater ended before the hand-over\n"), std::string::npos)
          << log_text();
    }
    TearDown();
  }
}

// A keep that fails ends the updater, which has run nothing, and is the
// prepare's code: nothing is started and no outcome is left (the
// application still runs).
TEST_F(PreparedUpdateTest, AKeepThatFailsEndsTheUpdaterAndStartsNothing) {
  fake::fail("CreateHardLinkW", ERROR_ACCESS_DENIED).always();
  EXPECT_EQ(watch_prepared(End::go), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(was_ready_);
  EXPECT_EQ(install_tree(), before_);
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal"));
  EXPECT_TRUE(restarts().empty());
  EXPECT_FALSE(read_outcome(kit_of(kApp)).ok());
  EXPECT_NE(log_text().find("(nothing prepared)"), std::string::npos) << log_text();
}

// The prepare's refusals start nothing and leave no lock; with nothing
// prepared the cancel says so.
TEST_F(WatchedUpdateTest, APrepareThatIsRefusedStartsNothing) {
  fake::make_file(u"C:\\App\\update-stage.exe", "the kit's command");
  const kit::WatchOptions too_small{4, 0, nullptr};
  EXPECT_EQ(kit::prepare_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log", &too_small), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::prepare_watched(kApp, u"mirn.exe", nullptr, nullptr), ERROR_INVALID_PARAMETER);
  fake::make_file(u"C:\\App\\_new_gone.ini", "nothing to replace");
  EXPECT_EQ(kit::prepare_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log", nullptr), ERROR_FILE_NOT_FOUND);
  fake::remove(u"C:\\App\\_new_gone.ini");
  {
    const UniqueHandle lock = std::move(take_install_lock(kit_of(kApp)).value());
    EXPECT_EQ(kit::prepare_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log", nullptr), ERROR_BUSY);
    EXPECT_EQ(kit::cancel_prepared(kApp), ERROR_BUSY);
  }
  fake::remove(u"C:\\App\\update-stage.exe");
  EXPECT_EQ(kit::prepare_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log", nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(fake::processes().empty());
  EXPECT_FALSE(watched_update_runs(kit_of(kApp)));
  EXPECT_EQ(kit::cancel_prepared(kApp), ERROR_NOT_FOUND);
  EXPECT_EQ(install_tree(), before_);
}

// A watcher stopped (killed) anywhere before its journal exists: nothing
// was changed, and the updater ends with its job. The hand-over returned 0
// and left the outcome not-started; nobody starts the application then,
// and its next start finds a coherent state: update_recover gives 0 and
// clears what the keep left, and the outcome, taken once, says
// not-started.
TEST_F(HandedOverUpdateTest, AWatcherStoppedBeforeItsJournalLeavesTheOutcomeNotStarted) {
  std::size_t stops = 0;
  for (std::size_t stop = 0;; ++stop) {
    SCOPED_TRACE("stopped after call " + std::to_string(stop));
    if (stop > 0) {
      TearDown();
      SetUp();
    }
    ASSERT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), 0u);
    ASSERT_TRUE(hand_off_);
    fake::stop_after(stop);
    try {
      UniqueFile log(open_shared_log());
      WatchSettings settings;
      settings.hand_off = hand_off_;
      (void)run_watcher(kApp, u"mirn.exe", log.get(), nullptr, settings);
    } catch (const fake::Stopped&) {
    }
    fake::end_process();
    fake::end_running(updater_);
    if (fake::exists(u"C:\\App\\_update_kit\\journal")) break;
    ASSERT_LT(stop, 5000u);
    ++stops;
    EXPECT_FALSE(ran_);
    EXPECT_EQ(install_without_copies(), before_);
    EXPECT_EQ(restarts(), std::vector<std::u16string>{}) << "nobody starts the application";
    EXPECT_EQ(read_outcome(kit_of(kApp))->result, OutcomeResult::not_started);
    // The application's next start.
    EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), 0u);
    std::vector<std::u16string> files = kit_files(u"");
    std::erase(files, u"kept");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::u16string>{u"outcome", u"pending"})) << "no room left taken, no journal";
    EXPECT_EQ(kit_files(u"\\kept"), std::vector<std::u16string>{});
    const std::size_t printed = fake::stdout_text().size();
    EXPECT_EQ(run_stage_command({u"outcome", kApp, u"--take"}), 0);
    EXPECT_EQ(fake::stdout_text().substr(printed),
              R"({"result":"not-started","recovered":false,"status":null,"error_code":0,"path":"","put_back":0})"
              "\n");
    EXPECT_EQ(run_stage_command({u"outcome", kApp, u"--take"}), 259);
  }
  EXPECT_GT(stops, 10u);
}

}  // namespace
