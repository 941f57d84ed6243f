// The check before the hand-over and the watched hand-over with the real
// update.exe: a staged file without a target is refused and, forced past
// the check, brings the application back with --update-failed=1; a held
// target gets "still waiting for" lines; update.exe.next replaces the
// updater after every run; a successful run starts the application once;
// the watcher's copies go; and the updater's and the watcher's lines share
// the log without tearing each other.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/update_client.h"
#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using harness::InstallDir;
using std::chrono::milliseconds;
using namespace watched;

class KitWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(w.ok()); }

  const WatchedInstall w;
  const InstallDir& install = w.install();
};

TEST_F(KitWatchTest, CheckAStagedFileWithoutATargetIsReportedAndTheWatchedHandOverRefuses) {
  ASSERT_TRUE(install.write(L"data\\_new_gone.ini", "nothing to replace"));
  wchar_t problem[512];
  EXPECT_EQ(update_check_staged(install.dir().c_str(), L"mirn.exe", problem, std::size(problem)),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  const std::string expected = path8(install, L"data\\_new_gone.ini") + ": staged, but its target " +
                               path8(install, L"data\\gone.ini") + " does not exist (the run stops at it)";
  EXPECT_EQ(harness::utf8(problem), expected);

  harness::RunResult r = w.command(L"check " + linux_shell::argument(install.dir()) + L" mirn.exe");
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.out, expected + "\n");
  EXPECT_EQ(update_hand_over_watched(install.dir().c_str(), L"mirn.exe", w.log().c_str()),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  r = w.hand_over();
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_TRUE(r.err.starts_with("update-stage: cannot hand over to the updater in ")) << r.err;
  // Refused before anything started or was copied.
  EXPECT_FALSE(harness::exists(w.log()));
  EXPECT_TRUE(watcher_copies(install.dir()).empty());
  EXPECT_TRUE(install.has(L"data\\_new_gone.ini"));
}

TEST_F(KitWatchTest, ForcedPastTheCheckAFailedRunBringsTheApplicationBackWithItsStatus) {
  ASSERT_TRUE(install.write(L"data\\_new_gone.ini", "nothing to replace"));
  ASSERT_TRUE(harness::write_file(w.log(), "an earlier run\n"));
  // The watcher itself, as a watched hand-over starts it (the log as its
  // standard output and error), without the check.
  const harness::ScopedEnv record(L"STANDIN_RECORD", w.record());
  const harness::Handle log_file = append_for_child(w.log());
  ASSERT_TRUE(log_file.valid());
  const child::Process watcher =
      child::start(harness::built_beside(L"update-stage.exe"),
                   L"update-stage.exe watch " + linux_shell::argument(install.dir()) + L" mirn.exe",
                   {nullptr, log_file.get(), log_file.get()});
  ASSERT_TRUE(watcher.started()) << watcher.start_error();
  EXPECT_EQ(watcher.wait(milliseconds(30000)), 0u);
  const auto started = harness::wait_for_record(w.record());
  ASSERT_TRUE(started) << joined(lines_of(w.log()));
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\" --update-failed=1");
  EXPECT_EQ(started->at(L"current_directory"), install.dir());
  EXPECT_EQ(started->at(L"stdout"), L"disk");
  ASSERT_TRUE(harness::wait_for_text(w.log(), "mirn stand-in ran\n", milliseconds(10000)));
  const std::vector<std::string> expected = {
      "an earlier run",
      "Replacing " + path8(install, L"data\\_new_gone.ini") + " with " + path8(install, L"data\\gone.ini"),
      "Something failed when waiting for lock to release on " + path8(install, L"data\\gone.ini") +
          ": Os { code: 2, kind: NotFound, message: \"File not found.\" }",
      "updater exit status: 1",
      "mirn stand-in ran",
  };
  const std::vector<std::string> log = lines_of(w.log());
  ASSERT_EQ(log.size(), expected.size()) << joined(log);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Wine's and Windows' texts for code 2 differ.
    if (expected[i].starts_with("Something failed")) {
      EXPECT_TRUE(log[i].starts_with(expected[i].substr(0, expected[i].find("message")))) << log[i];
    } else {
      EXPECT_EQ(log[i], expected[i]);
    }
  }
  EXPECT_TRUE(install.has(L"data\\_new_gone.ini"));
}

// A failure that no check can foresee: another process (a scanner) holds
// the staged file when the updater renames it.
TEST_F(KitWatchTest, ARenameLostToAnotherProcessBringsTheApplicationBackWithStatus101) {
  ASSERT_TRUE(install.write(L"data.txt", "old"));
  ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
  harness::HeldFile scanner(install.path(L"_new_data.txt"), FILE_SHARE_READ);
  ASSERT_TRUE(scanner.ok());
  const harness::RunResult r = w.hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const auto started = harness::wait_for_record(w.record());
  scanner.release();
  ASSERT_TRUE(started) << joined(lines_of(w.log()));
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\" --update-failed=101");
  ASSERT_TRUE(w.wait_for_end());
  const std::vector<std::string> log = lines_of(w.log());
  EXPECT_NE(std::find(log.begin(), log.end(), "updater exit status: 101"), log.end()) << joined(log);
  EXPECT_EQ(install.read(L"data.txt"), "old");
  EXPECT_TRUE(install.has(L"_new_data.txt"));
}

TEST_F(KitWatchTest, AHeldTargetGetsAStillWaitingLineWithinFifteenSeconds) {
  ASSERT_TRUE(install.write(L"data\\settings.ini", "old"));
  ASSERT_TRUE(install.write(L"data\\_new_settings.ini", "new"));
  harness::HeldFile held(install.path(L"data\\settings.ini"), FILE_SHARE_READ);
  ASSERT_TRUE(held.ok());
  const auto t0 = std::chrono::steady_clock::now();
  const harness::RunResult r = w.hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const std::string waiting = "still waiting for " + path8(install, L"data\\settings.ini");
  const bool said = harness::wait_for_text(w.log(), waiting, milliseconds(15000));
  const auto after = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
  held.release();
  ASSERT_TRUE(said) << joined(lines_of(w.log()));
  EXPECT_GE(after.count(), 9000) << "said before 10 s of silence";
  ASSERT_TRUE(w.wait_for_end());
  const std::vector<std::string> log = lines_of(w.log());
  ASSERT_GE(log.size(), 3u) << joined(log);
  EXPECT_EQ(log[0], "Replacing " + path8(install, L"data\\_new_settings.ini") + " with " +
                        path8(install, L"data\\settings.ini"));
  // Wine's Restart Manager names no process; Windows' names this one.
  const std::string holders = " (held by ";
  EXPECT_TRUE(log[1] == waiting || (log[1].starts_with(waiting + holders) &&
                                    log[1].find("(pid " + std::to_string(GetCurrentProcessId()) + ")") !=
                                        std::string::npos))
      << log[1];
  EXPECT_NE(std::find(log.begin(), log.end(), "updater exit status: 0"), log.end()) << joined(log);
  EXPECT_EQ(install.read(L"data\\settings.ini"), "new");
}

TEST(KitWatch, UpdateExeNextReplacesTheUpdaterAfterEveryRun) {
  constexpr int kRuns = 20;
  const std::string updater = harness::read_file(harness::updater_exe()).value_or("");
  ASSERT_FALSE(updater.empty());
  // The same program with bytes after its image: it runs as before, and
  // tells which one is installed.
  const std::string next = updater + "the new updater";
  int replaced = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const WatchedInstall w;
    ASSERT_TRUE(w.ok());
    const InstallDir& install = w.install();
    ASSERT_TRUE(install.write(L"update.exe.next", next));
    ASSERT_TRUE(install.write(L"data.txt", "old"));
    ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
    const harness::RunResult r = w.hand_over();
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    // The new application starts at once, without waiting for the rename.
    EXPECT_TRUE(harness::wait_for_record(w.record(), milliseconds(20000)));
    ASSERT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
    const std::vector<std::string> log = lines_of(w.log());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "renamed " + path8(install, L"update.exe.next") + " over " + path8(install, L"update.exe")),
              log.end())
        << joined(log);
    if (install.read(L"update.exe") == next && !install.has(L"update.exe.next")) ++replaced;
    EXPECT_EQ(install.read(L"data.txt"), "new");
  }
  EXPECT_EQ(replaced, kRuns);
}

// The watcher runs from its copy in the install directory and holds no file
// that an update replaces: a new version of the kit's command itself is
// installed too.
TEST_F(KitWatchTest, ASuccessfulRunStartsTheApplicationOnceAndTheNextHandOverRemovesTheCopy) {
  const std::string command = install.read(L"update-stage.exe").value_or("");
  ASSERT_FALSE(command.empty());
  ASSERT_TRUE(install.write(L"_new_update-stage.exe", command + "the new command"));
  harness::RunResult r = w.hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  ASSERT_TRUE(w.wait_for_end());
  ASSERT_TRUE(harness::wait_for_record(w.record()));
  // Time for a second start, if one were coming.
  Sleep(1000);
  // The application's line and the watcher's come in either order.
  std::vector<std::string> log = lines_of(w.log());
  ASSERT_EQ(log.size(), 3u) << joined(log);
  EXPECT_EQ(log[0], "Replacing " + path8(install, L"_new_update-stage.exe") + " with " +
                        path8(install, L"update-stage.exe"));
  std::sort(log.begin() + 1, log.end());
  EXPECT_EQ(log[1], "mirn stand-in ran");
  EXPECT_EQ(log[2], "updater exit status: 0");
  EXPECT_EQ(install.read(L"update-stage.exe"), command + "the new command");
  const std::vector<std::wstring> first = watcher_copies(install.dir());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].ends_with(L".exe"));

  r = w.hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  ASSERT_TRUE(w.wait_for_end());
  const std::vector<std::wstring> second = watcher_copies(install.dir());
  EXPECT_EQ(std::count(second.begin(), second.end(), first[0]), 0) << "the first watcher's copy is still there";
  EXPECT_EQ(second.size(), 1u);
  // Nothing of the watcher in the temporary directory.
  EXPECT_TRUE(watcher_copies(w.temp()).empty());
}

// The updater writes its lines to the log while another writer (as the
// watcher does: its own handle for appending only, one write per line)
// adds its own as fast as it can. Windows puts every such write at the end
// of the file in one piece, so every line arrives whole and none is lost.
// Wine 8 does not: it finds the end and writes there in two steps, and
// writes of two processes at the same moment overwrite each other; there
// the test only reports how many lines were hurt.
TEST_F(KitWatchTest, LogTheUpdatersAndAnotherWritersLinesDoNotTearEachOther) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    const std::wstring name = L"files\\file" + std::to_wstring(i) + L".dat";
    const std::wstring staged = L"files\\_new_file" + std::to_wstring(i) + L".dat";
    ASSERT_TRUE(install.write(name, "old"));
    ASSERT_TRUE(install.write(staged, "new"));
  }
  harness::Handle log(CreateFileW(w.log().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(log.valid());
  // Writes from before the updater starts until after it has ended.
  std::atomic<bool> stop{false};
  int written_lines = 0;
  bool write_failed = false;
  std::thread writer([&] {
    while (!stop) {
      const std::string line =
          "another writer's line " + std::to_string(written_lines) + " " + std::string(40, 'x') + "\n";
      DWORD written = 0;
      if (!WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
          written != line.size()) {
        write_failed = true;
        return;
      }
      // Often enough to meet the updater's every line, not so often that
      // the writes crowd the updater out.
      if (++written_lines % 4 == 0) Sleep(1);
    }
  });
  Sleep(100);
  // The plain hand-over; the end is told by the restarted application's
  // record, not by a line that another writer may overwrite under Wine.
  const harness::RunResult handed = w.command(L"hand-over " + linux_shell::argument(install.dir()) +
                                              L" mirn.exe --log " + linux_shell::argument(w.log()));
  const bool ran = handed.exit_code == 0 && harness::wait_for_record(w.record(), milliseconds(60000));
  Sleep(100);
  stop = true;
  writer.join();
  ASSERT_EQ(handed.exit_code, 0u) << handed.err;
  ASSERT_TRUE(ran) << lines_of(w.log()).size() << " lines, " << written_lines << " of them the other writer's";
  ASSERT_FALSE(write_failed);
  int own = 0;
  int updater = 0;
  int other = 0;
  for (const std::string& line : lines_of(w.log())) {
    if (line.starts_with("another writer's line ") && line.ends_with(std::string(40, 'x'))) {
      ++own;
    } else if (line.starts_with("Replacing " + path8(install, L"files\\_new_file")) && line.ends_with(".dat")) {
      ++updater;
    } else if (line != "mirn stand-in ran" && ++other <= 5 && !harness::under_wine()) {
      ADD_FAILURE() << "a torn line: " << line;
    }
  }
  if (harness::under_wine()) {
    std::printf("[ info     ] under Wine %d of %d lines of two writers at once came through whole\n", own + updater,
                written_lines + kFiles);
    return;
  }
  EXPECT_EQ(own, written_lines);
  EXPECT_EQ(updater, kFiles);
  EXPECT_EQ(other, 0);
}

}  // namespace
