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
#include "tests/host/fixture.h"

namespace {

using namespace win;

const char16_t* const kApp = u"C:\\App";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(KitWindowTexts, TheHoldersAreNamedWithWhatToDo) {
  struct Case {
    std::vector<Holder> holders;
    std::u16string prompt;
  };
  const std::vector<Case> cases = {
      {{}, u""},
      {{{u"Notepad", 1234}}, u"Close \"Notepad\" (pid 1234) to go on"},
      {{{u"Mirn", 1}, {u"bad\nname\x7f", 4294967295u}},
       u"Close \"Mirn\" (pid 1), \"bad?name?\" (pid 4294967295) to go on"},
  };
  for (const Case& c : cases) EXPECT_EQ(holders_prompt(c.holders), c.prompt);
  EXPECT_EQ(window_title(u"Mirn"), u"Updating Mirn");
  EXPECT_EQ(waiting_text(u"data\\app.dat"), u"Waiting for data\\app.dat");
  EXPECT_EQ(progress_text(0, 1), u"0 of 1 file replaced");
  EXPECT_EQ(progress_text(2, 100), u"2 of 100 files replaced");
  EXPECT_EQ(outcome_text(FailedEnd::cancelled, "1223"), u"Update cancelled: the old version is back.");
  EXPECT_EQ(outcome_text(FailedEnd::rolled_back, "5"), u"Update failed (error 5): the old version is back.");
  EXPECT_EQ(outcome_text(FailedEnd::unfinished, "995"),
            u"Update not finished (error 995): it goes on at the next start.");
}

TEST(KitWindowTexts, TheRestartManagersHoldersAsAList) {
  fake::reset();
  EXPECT_TRUE(list_holders(u"C:\\App\\a.dll").empty()) << "no rstrtmgr.dll";
  fake::set_holders(std::vector<std::pair<std::u16string, DWORD>>{{u"Notepad", 1234}, {u"Mirn", 99}});
  const std::vector<Holder> holders = list_holders(u"C:\\App\\a.dll");
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders_prompt(holders), u"Close \"Notepad\" (pid 1234), \"Mirn\" (pid 99) to go on");
  fake::fail("RmRegisterResources", ERROR_ACCESS_DENIED);
  EXPECT_TRUE(list_holders(u"C:\\App\\a.dll").empty());
}

class KitWindowTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(kApp, {u"update.exe=old updater", u"update-stage.exe=the kit's command", u"mirn.exe", u"a.dat=old a",
                     u"_new_a.dat=new a", u"sub\\b.dat=old b", u"sub\\_new_b.dat=new b"});
    fake::make_file(u"C:\\Logs\\update.log");
  }

  class View final : public WatchView {
   public:
    void started(std::size_t n) override { staged = n; }
    void progress(std::size_t n) override { replaced.push_back(n); }
    void waiting(const std::u16string&, const std::u16string&) override {}
    bool cancel_requested() override { return false; }
    void updater_ended() override { ended = true; }
    void finished(bool d, const std::u16string& line) override {
      ends.push_back(line);
      done = d;
    }
    std::size_t staged = 0;
    std::vector<std::size_t> replaced;
    std::vector<std::u16string> ends;
    bool done = false;
    bool ended = false;
  };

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
    std::u16string end;
  };
  const std::vector<Case> cases = {
      {1, u"Update failed (error 1): the old version is back."},
      {0, u"Update failed (error 995): the old version is back."},
  };
  for (const Case& c : cases) {
    fake::set_exit_code(c.status);
    View view;
    EXPECT_EQ(watch(view), 0);
    EXPECT_EQ(view.staged, 2u);
    EXPECT_TRUE(view.ended);
    EXPECT_EQ(view.ends, std::vector<std::u16string>{c.end});
    EXPECT_FALSE(view.done);
    EXPECT_EQ(fake::content(u"C:\\App\\a.dat"), "old a");
  }
}

TEST_F(KitWindowTest, TheTitleGoesToTheWatchersCommandLineAndItsWindow) {
  fake::queue_random(0x1234);
  kit::WatchOptions options;
  options.window_title = u"Mirn \"2\"";
  ASSERT_EQ(kit::hand_over_watched_ex(kApp, u"mirn.exe", u"C:\\Logs\\update.log", &options), 0u);
  ASSERT_EQ(fake::processes().size(), 2u);  // the updater, then its watcher
  EXPECT_EQ(before_hand_off(*fake::processes().back().command_line),
            u"C:\\App\\update-watch-0000000000001234.exe watch C:\\App mirn.exe --window \"Mirn \\\"2\\\"\"");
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
  EXPECT_TRUE(before_hand_off(*fake::processes().back().command_line).ends_with(u" mirn.exe --window Mirn"));

  // The watcher so started opens its window with that title (here with a
  // pipe for its log, which it refuses: ERROR_INVALID_HANDLE).
  EXPECT_EQ(run_stage_command({u"watch", kApp, u"mirn.exe", u"--window", u"Mirn"}), 6);
  ASSERT_EQ(fake::views().size(), 1u);
  EXPECT_EQ(fake::views()[0].title, u"Mirn");
  EXPECT_EQ(fake::views()[0].install_dir, kApp);
  EXPECT_EQ(run_stage_command({u"watch", kApp, u"mirn.exe", u"--window"}), 2);
}

TEST_F(KitWindowTest, RecoverBringsTheRecordedWindowOfARunningUpdateToTheFront) {
  // A watched update that runs: its lock held, its journal written.
  auto lock = take_install_lock(kit_of(kApp));
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(keep_old_version(kit_of(kApp)).ok());
  // No window recorded: busy, and nothing asked of user32.dll.
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  EXPECT_EQ(fake::count("SetForegroundWindow"), 0u);

  ASSERT_TRUE(record_watch_window(kit_of(kApp), 4321, 0x10062).ok());
  // A window number that another process's window has taken since.
  fake::add_window(0x10062, 999);
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  EXPECT_EQ(fake::count("SetForegroundWindow"), 0u);

  fake::add_window(0x10062, 4321);
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  EXPECT_EQ(fake::count("AllowSetForegroundWindow"), 1u);
  EXPECT_NE(fake::log_text().find("AllowSetForegroundWindow pid=4321"), std::string::npos) << fake::log_text();
  EXPECT_NE(fake::log_text().find("PostMessageW window=65634 message=" + std::to_string(kRaiseWindowMessage)),
            std::string::npos);
  EXPECT_EQ(fake::count("SetForegroundWindow"), 1u);
  EXPECT_TRUE(fake::processes().empty());

  forget_watch_window(kit_of(kApp));
  EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\window"));
  EXPECT_EQ(kit::recover_update(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), ERROR_BUSY);
  EXPECT_EQ(fake::count("SetForegroundWindow"), 1u);
}

}  // namespace
