// The watcher's window on the in-memory Windows: its texts (the holders
// that Wine's Restart Manager never names), what the watcher tells it, the
// window title on the watcher's command line, and the recorded window that
// update_recover brings to the front.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/platform/holders.h"
#include "client/store/install_lock.h"
#include "client/api/kit.h"
#include "client/platform/platform.h"
#include "client/command/stage_command.h"
#include "client/transaction/transaction.h"
#include "client/watch/watch.h"
#include "client/watch/watch_view.h"
#include "client/store/window_record.h"
#include "client/window/progress_window.h"
#include "core/text.h"
#include "tests/host/fixture.h"
#include "tests/host/transaction_fixture.h"

// How a failed expectation shows an end.
void PrintTo(const EndShown& end, std::ostream* out) {
  *out << "{" << to_utf8_lossy(end.headline) << " | " << to_utf8_lossy(end.detail) << " | " << end.replaced << "}";
}

namespace {

using namespace win;

const char16_t* const kApp = u"C:\\App";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(KitWindowTexts, TheHoldersAreNamedWithWhatToDo) {
  struct Case {
    std::vector<Holder> holders;
    std::u16string prompt;
  };
  // No holders gives an empty prompt. A control character in a name, here a newline and 0x7f,
  // becomes one question mark, so a process name can't break the line. The last pid is the largest
  // DWORD and must print unsigned, not as -1.
  const std::vector<Case> cases = {
      {{}, u""},
      {{{u"Notepad", 1234}}, u"Close \"Notepad\" (pid 1234) to go on"},
      {{{u"Mirn", 1}, {u"bad\nname\x7f", 4294967295u}},
       u"Close \"Mirn\" (pid 1), \"bad?name?\" (pid 4294967295) to go on"},
  };
  for (const Case& c : cases) EXPECT_EQ(holders_prompt(c.holders), c.prompt);
  EXPECT_EQ(window_title(u"Mirn"), u"Updating Mirn");
  EXPECT_EQ(waiting_text(u"data\\app.dat"), u"Waiting for data\\app.dat");
  // Singular or plural follows the total, not the number replaced: 0 of 1 says "file", 2 of 100
  // says "files".
  EXPECT_EQ(progress_text(0, 1), u"0 of 1 file replaced");
  EXPECT_EQ(progress_text(2, 100), u"2 of 100 files replaced");
}

// How an update that did not end done is told: in words (the file, who
// holds it, the system's words for a code), never a bare code, with where
// the install stands, and the bar empty once the old version is back.
TEST(KitWindowTexts, TheEndIsToldInWordsWithTheOldVersionBack) {
  using Cause = UpdateEnd::Cause;
  // Builds an end with a file, the system's words for the code and status 101, which each case
  // then alters. The words for code 2 end in a space on purpose: the expected texts have just one
  // space before the next sentence. Status 101 shows up only where no code explains the failure.
  const auto failed = [](DWORD code, std::u16string file = u"bin\\core.dll") {
    UpdateEnd end;
    end.code = code;
    end.file = std::move(file);
    end.words = code == 5 ? "Access is denied." : code == 2 ? "File not found. " : "Sharing violation.";
    end.status = 101;
    return end;
  };
  struct Case {
    const char* what;
    UpdateEnd end;
    EndShown shown;
  };
  std::vector<Case> cases;
  const std::u16string back = u"The old version is back.";
  // For code 32 the text says that the file is in use and leaves out the system's words. With no
  // holder known the sentence simply ends there.
  cases.push_back({"a sharing violation", failed(32), {u"Update failed", u"bin\\core.dll is in use. " + back, 0}});
  UpdateEnd named = failed(32);
  named.holders = {{u"Notepad", 1234}, {u"bad\nname", 7}};
  cases.push_back(
      {"its holders named",
       named,
       {u"Update failed", u"bin\\core.dll is in use by \"Notepad\" (pid 1234), \"bad?name\" (pid 7). " + back, 0}});
  // Code 33 is told just like 32, and the tab in the file name is replaced as in a holder's name.
  UpdateEnd locked = failed(33);
  locked.file = u"a\tb.dll";
  cases.push_back(
      {"a lock violation, a control character", locked, {u"Update failed", u"a?b.dll is in use. " + back, 0}});
  // Code 5 alone doesn't say whether somebody has the file open. The held flag decides it: set,
  // the end reads as "in use"; not set, it falls back to the system's words, as two cases further
  // down.
  UpdateEnd held = failed(5);
  held.held = true;
  cases.push_back({"a denied rename of a held file", held, {u"Update failed", u"bin\\core.dll is in use. " + back, 0}});
  // A named holder is enough to turn a denied rename into "in use"; the case doesn't set held.
  UpdateEnd held_named = failed(5);
  held_named.holders = {{u"Mirn", 99}};
  cases.push_back({"a denied rename, its holder named",
                   held_named,
                   {u"Update failed", u"bin\\core.dll is in use by \"Mirn\" (pid 99). " + back, 0}});
  cases.push_back({"a denied rename, nobody holds it",
                   failed(5),
                   {u"Update failed", u"Could not replace bin\\core.dll: Access is denied. " + back, 0}});
  // The held flag counts for a denied rename but not for code 2, which keeps its own words even
  // when the file is held.
  UpdateEnd missing_held = failed(2);
  missing_held.held = true;
  cases.push_back({"another code, the file held",
                   missing_held,
                   {u"Update failed", u"Could not replace bin\\core.dll: File not found. " + back, 0}});
  // With no file to name, the text after "Could not" comes from doing instead of "replace" and a
  // path.
  UpdateEnd not_started = failed(2, u"");
  not_started.doing = "start the updater";
  cases.push_back({"the updater not started",
                   not_started,
                   {u"Update failed", u"Could not start the updater: File not found. " + back, 0}});
  // With no code and no file, both of these statuses mean an unfinished run, and neither number is
  // shown to the user.
  for (const DWORD status : {0u, 995u}) {
    UpdateEnd aborted;
    aborted.status = status;
    cases.push_back({"a run that did not finish",
                     aborted,
                     {u"Update failed", u"The updater stopped before it finished. " + back, 0}});
  }
  // A status this large is shown in hexadecimal, while a small one such as 101 is shown in
  // decimal.
  UpdateEnd crashed;
  crashed.status = 0xC0000005;
  cases.push_back({"an exception's status",
                   crashed,
                   {u"Update failed", u"The updater stopped with exit status 0xC0000005. " + back, 0}});
  // The helper still fills in "Sharing violation." for code 0, so this also checks that the words
  // are ignored when there is no code. The file and the exit status are told instead.
  UpdateEnd at_file = failed(0, u"mirn.exe");
  cases.push_back({"a file without a code",
                   at_file,
                   {u"Update failed", u"The updater stopped at mirn.exe with exit status 101. " + back, 0}});
  // An untouched UpdateEnd must stay distinct from one whose status is 0, which has the "before it
  // finished" text above.
  cases.push_back({"nothing known", UpdateEnd{}, {u"Update failed", u"The update stopped. " + back, 0}});
  // The cause wins over the file and the status 101 that the helper filled in: a cancelled update
  // shows only where the install stands.
  UpdateEnd cancelled = failed(0);
  cancelled.cause = Cause::cancelled;
  cases.push_back({"cancelled", cancelled, {u"Update cancelled", back, 0}});
  UpdateEnd timed_out = failed(0);
  timed_out.cause = Cause::timed_out;
  timed_out.give_up_after_seconds = 600;
  cases.push_back({"the time limit", timed_out, {u"Update stopped", u"Gave up after 600 s. " + back, 0}});
  // Without a finished rollback three things change together: the headline, the closing sentence,
  // and the count, which stays at 7 instead of dropping to 0. The doing text is not used, because
  // code 32 already reads as "in use".
  UpdateEnd unfinished = failed(32, u"data\\settings.ini");
  unfinished.rolled_back = false;
  unfinished.doing = "move";
  cases.push_back({"a rollback that could not finish",
                   unfinished,
                   {u"Update not finished", u"data\\settings.ini is in use. It goes on at the next start.", 7}});
  // An unfinished rollback outranks the cause: although cancelled is set, the headline must not
  // say "Update cancelled", since the install is not back to its old version.
  UpdateEnd lost = failed(6, u"");
  lost.rolled_back = false;
  lost.doing = "wait for the updater";
  lost.words = "The handle is invalid.";
  lost.cause = Cause::cancelled;
  cases.push_back({"the updater lost",
                   lost,
                   {u"Update not finished",
                    u"Could not wait for the updater: The handle is invalid. It goes on at the "
                    u"next start.",
                    7}});
  // The 7 is the number of files replaced so far. Cases that were rolled back expect 0, the two
  // that were not expect 7.
  for (const Case& c : cases) EXPECT_EQ(end_shown(c.end, 7), c.shown) << c.what;
}

TEST(KitWindowTexts, TheRestartManagersHoldersAsAList) {
  // This test uses no fixture, so it clears the fake Windows itself. Until set_holders is called
  // there is no Restart Manager to load, and the list must come back empty rather than fail.
  fake::reset();
  EXPECT_TRUE(list_holders(u"C:\\App\\a.dll").empty()) << "no rstrtmgr.dll";
  fake::set_holders(std::vector<std::pair<std::u16string, DWORD>>{{u"Notepad", 1234}, {u"Mirn", 99}});
  const std::vector<Holder> holders = list_holders(u"C:\\App\\a.dll");
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders_prompt(holders), u"Close \"Notepad\" (pid 1234), \"Mirn\" (pid 99) to go on");
  // The two holders are still set, so the empty list below comes from the failed call: an error
  // from the Restart Manager is treated as nobody being named.
  fake::fail("RmRegisterResources", ERROR_ACCESS_DENIED);
  EXPECT_TRUE(list_holders(u"C:\\App\\a.dll").empty());
}

class KitWindowTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    // Two files are staged, each as a _new_ partner beside its old version: a.dat and sub\b.dat.
    // That is where the count of 2 expected from the view comes from.
    make_tree(kApp, {u"update.exe=old updater", u"update-stage.exe=the kit's command", u"mirn.exe", u"a.dat=old a",
                     u"_new_a.dat=new a", u"sub\\b.dat=old b", u"sub\\_new_b.dat=new b"});
    // The log has to exist beforehand, because watch() opens it with OPEN_EXISTING.
    fake::make_file(u"C:\\Logs\\update.log");
  }

  // Records what the watcher reports so a test can check it afterwards. It never asks for a
  // cancel, so an update can't end that way here. Ends are kept in a list so that a second call of
  // finished would be noticed.
  class View final : public WatchView {
   public:
    void started(std::size_t n) override { staged = n; }
    void progress(std::size_t n) override { replaced.push_back(n); }
    void waiting(const std::u16string&, const std::u16string&) override {}
    bool cancel_requested() override { return false; }
    void updater_ended() override { ended = true; }
    void finished(bool d, const EndShown& end) override {
      ends.push_back(end);
      done = d;
    }
    std::size_t staged = 0;
    std::vector<std::size_t> replaced;
    std::vector<EndShown> ends;
    bool done = false;
    bool ended = false;
  };

  // Runs the watcher to its end on the caller's view and returns its result. The settings hold
  // only a pointer to the view, so the view must outlive the call.
  static int watch(WatchView& view) {
    UniqueFile log(CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0));
    WatchSettings settings;
    settings.view = &view;
    return run_watcher(kApp, u"mirn.exe", log.get(), nullptr, settings);
  }
};

// The fake's updater has ended by the time the watcher looks: a status of 0
// without its lines is a run that did not finish.
TEST_F(KitWindowTest, TheWatcherTellsItsViewTheStagedFilesAndHowTheUpdateEnded) {
  struct Case {
    DWORD status;
    EndShown end;
  };
  const std::vector<Case> cases = {
      {1, {u"Update failed", u"The updater stopped with exit status 1. The old version is back.", 0}},
      {0, {u"Update failed", u"The updater stopped before it finished. The old version is back.", 0}},
  };
  for (const Case& c : cases) {
    fake::set_exit_code(c.status);
    View view;
    // The watcher returns 0 although the update failed: the failure reaches the user through the
    // view, not through this result.
    EXPECT_EQ(watch(view), 0);
    EXPECT_EQ(view.staged, 2u);
    EXPECT_TRUE(view.ended);
    EXPECT_EQ(view.ends, std::vector<EndShown>{c.end});
    EXPECT_FALSE(view.done);
    EXPECT_EQ(fake::content(u"C:\\App\\a.dat"), "old a");
  }
}

TEST_F(KitWindowTest, TheTitleGoesToTheWatchersCommandLineAndItsWindow) {
  // The queued number fixes the name of the watcher's program: 0x1234 is padded to sixteen hex
  // digits, giving update-watch-0000000000001234.exe below.
  fake::queue_random(0x1234);
  kit::WatchOptions options;
  options.window_title = u"Mirn \"2\"";
  ASSERT_EQ(kit::hand_over_watched_ex(kApp, u"mirn.exe", u"C:\\Logs\\update.log", &options), 0u);
  ASSERT_EQ(fake::processes().size(), 2u);  // the updater, then its watcher
  EXPECT_EQ(before_hand_off(*fake::processes().back().command_line),
            u"C:\\App\\update-watch-0000000000001234.exe watch C:\\App mirn.exe --window \"Mirn \\\"2\\\"\"");
  // An empty title is refused before anything is started, so the process count stays at 2.
  options.window_title = u"";
  EXPECT_EQ(kit::hand_over_watched_ex(kApp, u"mirn.exe", u"C:\\Logs\\update.log", &options), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fake::processes().size(), 2u);

  // The command passes the title on, and only with --watch.
  EXPECT_EQ(run_stage_command({u"hand-over", kApp, u"mirn.exe", u"--log", u"C:\\Logs\\update.log", u"--window", u"M"}),
            2);
  EXPECT_EQ(fake::processes().size(), 2u);
  EXPECT_EQ(run_stage_command(
                {u"hand-over", kApp, u"mirn.exe", u"--log", u"C:\\Logs\\update.log", u"--watch", u"--window", u"Mirn"}),
            0);
  ASSERT_EQ(fake::processes().size(), 4u);
  // A title without spaces or quotes goes onto the command line unquoted, unlike the first one.
  EXPECT_TRUE(before_hand_off(*fake::processes().back().command_line).ends_with(u" mirn.exe --window Mirn"));

  // The watcher so started opens its window with that title (here with a
  // pipe for its log, which it refuses: ERROR_INVALID_HANDLE).
  EXPECT_EQ(run_stage_command({u"watch", kApp, u"mirn.exe", u"--window", u"Mirn"}), 6);
  // The window was opened even though the watcher then failed on its log, so the title can be
  // checked without a working run.
  ASSERT_EQ(fake::views().size(), 1u);
  EXPECT_EQ(fake::views()[0].title, u"Mirn");
  EXPECT_EQ(fake::views()[0].install_dir, kApp);
  EXPECT_EQ(run_stage_command({u"watch", kApp, u"mirn.exe", u"--window"}), 2);
}

TEST_F(KitWindowTest, RecoverBringsTheRecordedWindowOfARunningUpdateToTheFront) {
  // A watched update that runs: its lock held, its journal written.
  auto lock = take_install_lock(kit_of(kApp));
  // The lock stays held by this variable until the test ends, which is what makes each
  // recover_update below answer ERROR_BUSY.
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(keep_old_version(kit_of(kApp)).ok());
  // No window recorded: busy, and nothing asked of user32.dll.
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  EXPECT_EQ(fake::count("SetForegroundWindow"), 0u);

  ASSERT_TRUE(record_watch_window(kit_of(kApp), 4321, 0x10062).ok());
  // A window number that another process's window has taken since.
  fake::add_window(0x10062, 999);
  // The recorded pid is 4321 but the window now belongs to 999, so it must be left alone: a
  // stranger's window must not come to the front.
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  EXPECT_EQ(fake::count("SetForegroundWindow"), 0u);

  fake::add_window(0x10062, 4321);
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  // The counts run over the whole test, so 1 also shows that the two earlier calls asked for
  // nothing.
  EXPECT_EQ(fake::count("AllowSetForegroundWindow"), 1u);
  EXPECT_NE(fake::log_text().find("AllowSetForegroundWindow pid=4321"), std::string::npos) << fake::log_text();
  // 65634 is the recorded window 0x10062 in decimal: 65536 + 98.
  EXPECT_NE(fake::log_text().find("PostMessageW window=65634 message=" + std::to_string(kRaiseWindowMessage)),
            std::string::npos);
  EXPECT_EQ(fake::count("SetForegroundWindow"), 1u);
  EXPECT_TRUE(fake::processes().empty());

  forget_watch_window(kit_of(kApp));
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\window"));
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  // Still 1 from the call before: with the record gone, no window is raised again.
  EXPECT_EQ(fake::count("SetForegroundWindow"), 1u);
}

// The watcher around the real updater, which fails at its second rename
// (bin\\core.dll, the first target is new by then): the view hears the file
// in words, who holds it, and sees the bar empty once the old version is
// back.
class KitWindowUpdateTest : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    fake::make_file(u"C:\\Logs\\update.log");
    // The hook runs for each process started but acts only on update.exe, so the start of any
    // other program passes through. It does the updater's whole run, appends its output to the log
    // and sets its exit status, which gives the watcher both to judge by.
    fake::on_process_start([](const fake::ProcessRequest& request) {
      if (!request.application || !request.application->ends_with(u"\\update.exe")) return;
      const DWORD status = run_updater();
      UniqueFile log(CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0));
      const std::string lines = fake::stdout_text() + fake::stderr_text();
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(log.get(), lines.data(), static_cast<DWORD>(lines.size()), &written));
      fake::set_exit_code(status);
    });
  }
  void TearDown() override {
    // The hook is removed before the base cleans up, so it can't fire in a later test.
    fake::on_process_start({});
    TransactionTest::TearDown();
  }
};

TEST_F(KitWindowUpdateTest, AFileThatStopsTheUpdaterIsNamedWithItsHolders) {
  struct Case {
    const char* what;
    DWORD code;          // the rename's failure (0: a process holds the target)
    bool holders_named;  // the Restart Manager names Notepad
    std::u16string detail;
  };
  const std::u16string back = u" The old version is back.";
  const std::vector<Case> cases = {
      {"a sharing violation, its holder named", ERROR_SHARING_VIOLATION, true,
       u"bin\\core.dll is in use by \"Notepad\" (pid 1234)." + back},
      {"a sharing violation, nobody named", ERROR_SHARING_VIOLATION, false, u"bin\\core.dll is in use." + back},
      {"a rename denied over a target held open", 0, false, u"bin\\core.dll is in use." + back},
      {"a rename denied, nothing holds the target", ERROR_ACCESS_DENIED, false,
       u"Could not replace bin\\core.dll: Access is denied." + back},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh install and fresh fakes. Tearing down first keeps the calls paired
    // with the SetUp that gtest made before the test and the TearDown it makes after it.
    TearDown();
    SetUp();
    // The failure is tied to the staged core.dll, so the rename of the first target still succeeds
    // and there is something to roll back.
    if (c.code != 0) fake::fail("MoveFileExW", c.code).on(u"C:\\App\\bin\\_new_core.dll");
    if (c.holders_named) fake::set_holders(std::vector<std::pair<std::u16string, DWORD>>{{u"Notepad", 1234}});
    // Another process's handle that lets the updater's release wait through
    // but no rename over the file.
    UniqueFile held;
    if (c.code == 0) {
      held = UniqueFile(
          CreateFileW(u"C:\\App\\bin\\core.dll", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0));
      ASSERT_TRUE(held.valid());
    }
    // Drops windows of earlier cases, so that the single view expected below is this case's.
    fake::clear_views();
    UniqueFile log(CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0));
    WatchSettings settings;
    // The view is owned here and only lent to the settings, so it has to live until run_watcher
    // returns.
    auto view = open_progress_window(kit_of(kApp), u"Mirn");
    settings.view = view.get();
    EXPECT_EQ(run_watcher(kApp, u"mirn.exe", log.get(), nullptr, settings), 0);
    // The other process's handle must stay open for the whole run and is closed only now, before
    // the tree is compared and the next case rebuilds it.
    held.reset();
    EXPECT_EQ(install_tree(), before_) << log_text();
    ASSERT_EQ(fake::views().size(), 1u);
    const fake::ViewRecord& shown = fake::views()[0];
    EXPECT_FALSE(shown.done);
    EXPECT_EQ(shown.headline, u"Update failed");
    EXPECT_EQ(shown.detail, c.detail) << log_text();
    // Stops the test here if no progress was recorded, since back() on an empty list is undefined.
    ASSERT_FALSE(shown.progress.empty());
    EXPECT_GE(shown.progress.back(), 1u) << "the first target was replaced";
    EXPECT_EQ(shown.end_replaced, 0u) << "and is old again";
  }
}

}  // namespace
