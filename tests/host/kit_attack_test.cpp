// The hand-overs on the in-memory Windows against what another process of
// the same user can do: logs that are links or directories, relative paths
// that another process would read against another current directory, jobs
// that end the update with the application, and a log that grows without
// end while the watcher reads it, and a batch script whose name cmd.exe
// would expand into another script's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/api/kit.h"
#include "client/platform/platform.h"
#include "client/log/log_lines.h"
#include "client/transaction/transaction.h"
#include "client/watch/watch.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

const char16_t* const kApp = u"C:\\App";

class KitAttackTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(kApp,
              {u"update.exe", u"update-stage.exe=the kit's command", u"mirn.exe", u"data.txt", u"_new_data.txt=new"});
  }

  using HandOver = DWORD (*)(const char16_t*, const char16_t*, const char16_t*);
  struct Way {
    const char* name;
    HandOver hand_over;
    std::size_t starts;  // the processes a hand-over that succeeds starts
  };
  static std::vector<Way> both_ways() {
    // The watched hand-over starts the updater, then its watcher.
    return {{"plain", kit::hand_over, 1}, {"watched", kit::hand_over_watched, 2}};
  }

  // Nothing started (since the request `since`), nothing copied, nothing
  // installed.
  static void expect_nothing_started(std::size_t since = 0) {
    for (std::size_t i = since; i < fake::processes().size(); ++i) {
      EXPECT_FALSE(fake::processes()[i].succeeded) << fake::utf8(*fake::processes()[i].command_line);
    }
    // The kit's folder with the install lock, which a watched hand-over
    // takes before it starts anything, is no part of the install.
    fake::Tree tree = read_tree(kApp);
    std::erase_if(tree, [](const std::u16string& name) { return name.starts_with(u"_update_kit\\"); });
    EXPECT_EQ(tree, (fake::Tree{u"update.exe", u"update-stage.exe=the kit's command", u"mirn.exe", u"data.txt",
                                u"_new_data.txt=new"}));
  }
};

TEST_F(KitAttackTest, ALogThatIsNoPlainFileOfItsOwnIsRefusedAndNothingStarts) {
  make_tree(u"C:\\Logs", {u"old.log=earlier run\n", u"folder\\"});
  make_tree(u"C:\\Users\\other", {u"target.txt=theirs"});
  fake::make_file_link(u"C:\\Logs\\dangling.log", u"C:\\Users\\other\\new.txt");
  fake::make_file_link(u"C:\\Logs\\linked.log", u"C:\\Users\\other\\target.txt");
  fake::make_dir_link(u"C:\\Logs\\junction.log", u"C:\\Users\\other", fake::kJunction);
  fake::make_file(u"C:\\Logs\\placeholder.log");
  fake::set_reparse_tag(u"C:\\Logs\\placeholder.log", fake::kAppExecLink);
  struct Case {
    const char16_t* log;
    DWORD code;
  };
  const std::vector<Case> cases = {
      {u"C:\\Logs\\dangling.log", ERROR_REPARSE_POINT_ENCOUNTERED},
      {u"C:\\Logs\\linked.log", ERROR_REPARSE_POINT_ENCOUNTERED},
      {u"C:\\Logs\\junction.log", ERROR_REPARSE_POINT_ENCOUNTERED},
      {u"C:\\Logs\\placeholder.log", ERROR_REPARSE_POINT_ENCOUNTERED},
      {u"C:\\Logs\\folder", ERROR_DIRECTORY_NOT_SUPPORTED},
      {u"C:\\Logs\\missing\\update.log", ERROR_PATH_NOT_FOUND},
  };
  for (const Way& way : both_ways()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + " " + fake::utf8(c.log));
      EXPECT_EQ(way.hand_over(kApp, u"mirn.exe", c.log), c.code);
      expect_nothing_started();
    }
  }
  EXPECT_FALSE(fake::exists(u"C:\\Users\\other\\new.txt")) << "the dangling link's target was made";
  EXPECT_EQ(read_tree(u"C:\\Users\\other"), fake::Tree{u"target.txt=theirs"});
  EXPECT_EQ(fake::content(u"C:\\Logs\\old.log"), "earlier run\n");
}

// Every path is made full at the kit's entry, so that the watcher, which
// runs in the install directory, reads it as the caller meant it.
TEST_F(KitAttackTest, RelativePathsAreTheCallersAndADriveRelativeApplicationIsRefused) {
  fake::set_current_directory(kApp);
  ASSERT_EQ(kit::hand_over_watched(u".", u"mirn.exe", u"update.log"), 0u);
  // The updater, then its watcher.
  ASSERT_EQ(fake::processes().size(), 2u);
  EXPECT_EQ(fake::processes()[0].application, u"C:\\App\\update.exe");
  EXPECT_EQ(before_hand_off(*fake::processes()[1].command_line),
            u"C:\\App\\update-watch-0000000000001000.exe watch C:\\App mirn.exe");
  for (const auto& p : fake::processes()) {
    EXPECT_EQ(p.std_targets[1], "file C:\\App\\update.log (duplicate) (inheritable)");
  }
  ASSERT_EQ(kit::hand_over(u"..\\App", u"mirn.exe", u".\\plain.log"), 0u);
  EXPECT_EQ(fake::processes()[2].application, u"C:\\App\\update.exe");
  EXPECT_EQ(fake::processes()[2].current_directory, kApp);
  EXPECT_EQ(fake::processes()[2].std_targets[1], "file C:\\App\\plain.log (duplicate) (inheritable)");

  fake::set_drive_directory(u'D', u"D:\\Elsewhere");
  make_tree(u"D:\\Elsewhere", {u"mirn.exe"});
  for (const char16_t* app : {u"C:mirn.exe", u"d:mirn.exe", u"C:", u"D:..\\mirn.exe"}) {
    SCOPED_TRACE(fake::utf8(app));
    EXPECT_EQ(kit::hand_over(kApp, app, nullptr), ERROR_BAD_PATHNAME);
    EXPECT_EQ(kit::hand_over_watched(kApp, app, u"C:\\App\\update.log"), ERROR_BAD_PATHNAME);
    EXPECT_EQ(kit::check_staged(kApp, app, nullptr, 0), ERROR_BAD_PATHNAME);
  }
  EXPECT_EQ(fake::processes().size(), 3u);
  // A full path names the same file for everyone.
  EXPECT_EQ(kit::check_staged(kApp, u"C:\\App\\mirn.exe", nullptr, 0), 0u);
}

// Started from a job (a launcher's, with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE),
// the hand-over starts its process outside it, or nothing.
TEST_F(KitAttackTest, FromAJobTheHandOverBreaksAwayOrStartsNothing) {
  struct Case {
    std::optional<bool> job;
    DWORD code;
    DWORD breakaway;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0},
      {true, 0, CREATE_BREAKAWAY_FROM_JOB},
      {false, ERROR_PROCESS_IN_JOB, CREATE_BREAKAWAY_FROM_JOB},
  };
  fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
  for (const Way& way : both_ways()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + (c.job ? *c.job ? " breakaway allowed" : " breakaway refused" : " no job"));
      fake::set_job(c.job);
      const std::size_t before = fake::processes().size();
      ASSERT_EQ(way.hand_over(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), c.code);
      ASSERT_EQ(fake::processes().size(), before + (c.code == 0 ? way.starts : 1));
      for (std::size_t i = before; i < fake::processes().size(); ++i) {
        EXPECT_EQ(fake::processes()[i].creation_flags & CREATE_BREAKAWAY_FROM_JOB, c.breakaway);
      }
      if (c.code != 0) expect_nothing_started(before);
      fake::clear_log();
      for (const std::u16string& name : fake::list(kApp)) {
        if (name.starts_with(u"update-watch-")) fake::remove(u"C:\\App\\" + name);
      }
    }
  }
  EXPECT_EQ(fake::content(u"C:\\Logs\\update.log"), "earlier run\n");
}

// The watcher reads the log from where it ended when it started (a log of
// earlier runs can be of any size) and never holds more than one line of
// at most LogReader::kMaxLogLine bytes, however long a line grows.
TEST_F(KitAttackTest, TheWatchersLogReaderStartsAtTheEndAndStaysBoundedOnALongLine) {
  constexpr std::size_t kMax = LogReader::kMaxLogLine;
  const std::string at_limit(kMax, 'y');
  struct Case {
    const char* name;
    std::string before;  // the log when the reader starts
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"empty", "", {"ne", "first", at_limit, "last"}},
      {"whole lines", std::string(3 * kMax, 'e') + "\nearlier run\n", {"ne", "first", at_limit, "last"}},
      // Its end belongs to the line begun before.
      {"a line not yet ended", "earlier run\nhalf a li", {"first", at_limit, "last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::make_file(u"C:\\Logs\\update.log", c.before);
    UniqueFile writer(CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0));
    auto reader = LogReader::at_end(writer.get());
    ASSERT_TRUE(reader.ok());
    std::vector<std::string> got;
    const auto collect = [&](std::string_view line) { got.emplace_back(line); };
    const auto append = [&](const std::string& text) {
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(writer.get(), text.data(), static_cast<DWORD>(text.size()), &written));
    };
    ASSERT_TRUE(reader->read_lines(collect));
    append("ne\nfirst\n");
    // A line of 4 MB arrives piece by piece; the one at the limit still counts.
    for (int piece = 0; piece < 64; ++piece) {
      append(std::string(64 * 1024, 'x'));
      ASSERT_TRUE(reader->read_lines(collect));
      EXPECT_LE(reader->held(), kMax);
    }
    append("\n" + at_limit + "\n" + std::string(kMax + 1, 'z') + "\nlast\n");
    ASSERT_TRUE(reader->read_lines(collect));
    EXPECT_EQ(reader->held(), 0u);
    EXPECT_EQ(got, c.lines);
  }
}

// cmd.exe expands %X% even inside the quotation marks around a script's
// path, into whatever another process of the user set in the environment:
// a batch script whose full path holds a % (the install directory's part
// too) is named by the check, refused by both hand-overs before anything
// starts (the watched one also when a stopped update's journal has it pass
// over the check), and never started by the watcher. Every other character
// that cmd.exe treats specially is taken as it is inside the quotation
// marks, and no command processor reads a program's name.
TEST_F(KitAttackTest, ABatchScriptWhosePathCmdWouldExpandIsRefusedAndStartsNothing) {
  struct Case {
    const char* name;
    std::u16string install;
    std::u16string app;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"% % in the name", kApp, u"app%X%.bat", true},
      {"a lone % in the name", kApp, u"100%.cmd", true},
      {"% in a directory on the way", kApp, u"bin%X%\\run.bat", true},
      {"% in the install directory", u"C:\\Apps%X%", u"run.cmd", true},
      {"% in the install directory, a program", u"C:\\Apps%X%", u"run.exe", false},
      {"% in a program's name", kApp, u"app%X%.exe", false},
      {"&", kApp, u"a&b.bat", false},
      {"^", kApp, u"a^b.bat", false},
      {"(", kApp, u"a(b.bat", false},
      {")", kApp, u"a)b.bat", false},
      {";", kApp, u"a;b.cmd", false},
      {",", kApp, u"a,b.bat", false},
      {"=", kApp, u"a=b.bat", false},
      {"spaces", kApp, u"my app\\run it.cmd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
    SetUp();
    const std::u16string& dir = c.install;
    const std::u16string app = dir + u"\\" + c.app;
    make_tree(dir, {u"update.exe", u"update-stage.exe=the kit's command", u"data.txt", u"_new_data.txt=new"});
    fake::make_file(app);  // not in the tree's lines, where "=" starts the content
    fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
    char16_t problem[512];
    const DWORD checked = kit::check_staged(dir.c_str(), c.app.c_str(), problem, std::size(problem));
    if (!c.refused) {
      EXPECT_EQ(checked, 0u) << fake::utf8(problem);
      EXPECT_EQ(kit::hand_over(dir.c_str(), c.app.c_str(), nullptr), 0u);
      EXPECT_EQ(kit::hand_over_watched(dir.c_str(), c.app.c_str(), u"C:\\Logs\\update.log"), 0u);
      EXPECT_EQ(fake::processes().size(), 3u);
      for (const auto& p : fake::processes()) EXPECT_TRUE(p.succeeded);
      continue;
    }
    const std::string why = fake::utf8(app) +
                            ": a batch script whose path holds a %: cmd.exe would expand the %...% in its name, so "
                            "the updater and the watcher never start it";
    EXPECT_EQ(checked, ERROR_INVALID_NAME);
    EXPECT_EQ(fake::utf8(problem), why);
    EXPECT_EQ(kit::hand_over(dir.c_str(), c.app.c_str(), nullptr), ERROR_INVALID_NAME);
    EXPECT_EQ(kit::hand_over_watched(dir.c_str(), c.app.c_str(), u"C:\\Logs\\update.log"), ERROR_INVALID_NAME);
    const kit::WatchOptions options{sizeof(kit::WatchOptions), 60, u"Example"};
    EXPECT_EQ(kit::hand_over_watched_ex(dir.c_str(), c.app.c_str(), u"C:\\Logs\\update.log", &options),
              ERROR_INVALID_NAME);
    EXPECT_TRUE(fake::processes().empty()) << fake::utf8(*fake::processes().front().command_line);

    // A watcher started past the check checks itself, and does not start
    // the script when it brings the application back.
    {
      UniqueFile log(CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0));
      EXPECT_EQ(run_watcher(dir, c.app, log.get()), 1);
    }
    EXPECT_EQ(fake::content(u"C:\\Logs\\update.log"),
              "earlier run\ncannot hand over: " + why + "\ncould not start " + fake::utf8(app) +
                  ": a batch script's path cannot hold a %: cmd.exe would expand the %...% in its name\n");
    EXPECT_TRUE(fake::processes().empty()) << fake::utf8(*fake::processes().front().command_line);

    // A journal left by a stopped update: the hand-over passes over the
    // check then, but not over this.
    ASSERT_TRUE(keep_old_version(kit_of(dir)).ok());
    EXPECT_EQ(kit::hand_over_watched(dir.c_str(), c.app.c_str(), u"C:\\Logs\\update.log"), ERROR_INVALID_NAME);
    EXPECT_TRUE(fake::processes().empty());
    EXPECT_EQ(fake::content(dir + u"\\data.txt"), "");
    EXPECT_EQ(fake::content(dir + u"\\_new_data.txt"), "new");
  }
}

}  // namespace
