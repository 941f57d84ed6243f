// The check before the hand-over and the watched hand-over with the real
// update.exe: a staged file without a target is refused and, forced past
// the check, brings the application back with --update-failed=1; a held
// target gets "still waiting for" lines; update.exe.next replaces the
// updater after every run; a successful run starts the application once;
// the watcher's copies go; and another writer of the log meanwhile stops
// nothing (nor, on Windows, tears a line).
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/api/update_client.h"
#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/holder.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using harness::InstallDir;
using std::chrono::milliseconds;
using namespace watched;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The watcher's line for a new updater installed.
std::string renamed_line(const InstallDir& install) {
  return "renamed " + path8(install, L"update.exe.next") + " over " + path8(install, L"update.exe");
}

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

// The command names the cause of a refusal, not only the install
// directory: Wine has no text for some of the codes (336).
TEST_F(KitWatchTest, EveryRefusedHandOverSaysItsCause) {
  const std::string refused = "update-stage: cannot hand over to the updater in " + harness::utf8(install.dir()) + ": ";
  ASSERT_TRUE(install.mkdir(L"_new_data"));
  harness::RunResult r = w.hand_over();
  EXPECT_EQ(r.err, refused + path8(install, L"_new_data") +
                       ": a staged directory (only files can be staged; the run stops at it) (os error 336)\n");
  ASSERT_TRUE(RemoveDirectoryW(install.path(L"_new_data").c_str()));
  r = w.command(L"hand-over " + linux_shell::argument(install.dir()) + L" missing.exe --log " +
                linux_shell::argument(w.log()) + L" --watch");
  EXPECT_EQ(r.err, refused + path8(install, L"missing.exe") + ": the application does not exist (os error 160)\n");
  ASSERT_TRUE(DeleteFileW(install.path(L"update-stage.exe").c_str()));
  r = w.hand_over();
  EXPECT_EQ(r.err, refused + "there is no file " + path8(install, L"update-stage.exe") + " (os error 2)\n");
  ASSERT_TRUE(DeleteFileW(install.updater().c_str()));
  r = w.command(L"hand-over " + linux_shell::argument(install.dir()) + L" mirn.exe");
  EXPECT_EQ(r.err, refused + "there is no file " + path8(install, L"update.exe") + " (os error 2)\n");
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_FALSE(harness::exists(w.log()));
  EXPECT_TRUE(watcher_copies(w.temp()).empty());
}

// The watcher checks again itself: a problem that appeared after the
// hand-over's check starts no updater, and the application comes back.
TEST_F(KitWatchTest, ForcedPastTheCheckTheWatcherRefusesAndBringsTheApplicationBack) {
  ASSERT_TRUE(install.write(L"data\\_new_gone.ini", "nothing to replace"));
  ASSERT_TRUE(harness::write_file(w.log(), "an earlier run\n"));
  const child::Process watcher = start_watcher(w);
  ASSERT_TRUE(watcher.started()) << watcher.start_error();
  EXPECT_EQ(watcher.wait(milliseconds(30000)), 1u);
  const auto started = harness::wait_for_record(w.record());
  ASSERT_TRUE(started) << joined(lines_of(w.log()));
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\" --update-failed=2");
  EXPECT_EQ(started->at(L"current_directory"), install.dir());
  EXPECT_EQ(started->at(L"stdout"), L"disk");
  ASSERT_TRUE(harness::wait_for_text(w.log(), "mirn stand-in ran\n", milliseconds(10000)));
  const std::vector<std::string> expected = {
      "an earlier run",
      "cannot hand over: " + path8(install, L"data\\_new_gone.ini") + ": staged, but its target " +
          path8(install, L"data\\gone.ini") + " does not exist (the run stops at it)",
      "mirn stand-in ran",
  };
  EXPECT_EQ(lines_of(w.log()), expected) << joined(lines_of(w.log()));
  EXPECT_TRUE(install.has(L"data\\_new_gone.ini"));
}

// 300 staged files, and another process (a scanner) holds one of them when
// the updater renames it: the updater stops part-way with 101, and the
// watcher puts back every file installed before it.
TEST_F(KitWatchTest, AnUpdateThatFailsPartWayEndsWithTheWholeOldVersionStaged) {
  constexpr int kFiles = 300;
  auto name = [](int i) { return L"files\\f" + std::to_wstring(i) + L".dat"; };
  auto staged = [](int i) { return L"files\\_new_f" + std::to_wstring(i) + L".dat"; };
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(install.write(name(i), "old " + std::to_string(i)));
    ASSERT_TRUE(install.write(staged(i), "new " + std::to_string(i)));
  }
  harness::HeldFile scanner(install.path(staged(kFiles / 2)), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(scanner.ok());
  std::vector<std::wstring> before = harness::list_dir(install.path(L"files"));
  std::sort(before.begin(), before.end());
  const harness::RunResult r = w.hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  ASSERT_TRUE(w.wait_for_end(milliseconds(120000))) << joined(lines_of(w.log()));
  scanner.release();
  const std::vector<std::string> log = lines_of(w.log());
  EXPECT_TRUE(has_line(log, "updater exit status: 101")) << joined(log);
  const auto put_back =
      std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("put back "); });
  const auto replacing =
      std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Replacing "); });
  EXPECT_EQ(put_back, replacing - 1) << "every file renamed before the held one goes back";
  EXPECT_TRUE(has_line(log, "update rolled back: the old version is back, the new one still staged")) << joined(log);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(install.read(name(i)), "old " + std::to_string(i));
    EXPECT_EQ(install.read(staged(i)), "new " + std::to_string(i));
  }
  std::vector<std::wstring> left = harness::list_dir(install.path(L"files"));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, before) << "nothing else is left";
  EXPECT_FALSE(install.has(L"_update_kit\\journal"));
  EXPECT_TRUE(harness::list_dir(install.path(L"_update_kit\\kept")).empty());
  const auto started = harness::wait_for_record(w.record());
  ASSERT_TRUE(started) << joined(log);
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\" --update-failed=101");
  ASSERT_TRUE(harness::wait_for_text(w.log(), "mirn stand-in ran\n", milliseconds(10000)));
  const std::vector<std::string> after = lines_of(w.log());
  EXPECT_EQ(std::count(after.begin(), after.end(), "mirn stand-in ran"), 1) << "the application started once";
}

// Ends every process of ours whose executable has this name or begins with
// it; how many it ended.
int terminate_processes(std::wstring_view name, bool prefix) {
  int ended = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    const std::wstring_view exe(entry.szExeFile);
    if (prefix ? !exe.starts_with(name) : _wcsicmp(entry.szExeFile, std::wstring(name).c_str()) != 0) continue;
    harness::Handle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (p.valid() && TerminateProcess(p.get(), 9)) {
      WaitForSingleObject(p.get(), 10000);
      ++ended;
    }
  }
  CloseHandle(snapshot);
  return ended;
}

// The watcher is killed while its updater waits for a held target, then the
// updater: the journal stays. The application's recovery at its next start
// (here the kit's command, which exits at once) starts a watcher that waits
// for it, puts the old version back whole and brings the application back
// with 995.
TEST_F(KitWatchTest, AWatcherKilledMidRunIsFinishedByTheNextRecovery) {
  constexpr int kFiles = 20;
  auto name = [](int i) { return L"files\\f" + std::to_wstring(i) + L".dat"; };
  auto staged = [](int i) { return L"files\\_new_f" + std::to_wstring(i) + L".dat"; };
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(install.write(name(i), "old " + std::to_string(i)));
    ASSERT_TRUE(install.write(staged(i), "new " + std::to_string(i)));
  }
  const std::wstring dir = install.dir();
  EXPECT_EQ(update_recover(dir.c_str(), L"mirn.exe", w.log().c_str()), 0u) << "nothing to recover yet";
  {
    harness::HeldFile held(install.path(name(kFiles / 2)), FILE_SHARE_READ);
    ASSERT_TRUE(held.ok());
    const harness::RunResult r = w.hand_over();
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    ASSERT_TRUE(harness::wait_for_text(w.log(), "Replacing " + harness::utf8(install.path(staged(kFiles / 2))),
                                       milliseconds(30000)))
        << joined(lines_of(w.log()));
    EXPECT_EQ(update_recover(dir.c_str(), L"mirn.exe", w.log().c_str()), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(terminate_processes(kWatcherStart, true), 1);
    EXPECT_EQ(update_recover(dir.c_str(), L"mirn.exe", w.log().c_str()), static_cast<DWORD>(ERROR_BUSY))
        << "the updater still runs";
    EXPECT_EQ(terminate_processes(L"update.exe", false), 1);
  }
  ASSERT_TRUE(install.has(L"_update_kit\\journal"));
  EXPECT_FALSE(harness::exists(w.record()));

  const harness::RunResult r =
      w.command(L"recover " + linux_shell::argument(dir) + L" mirn.exe --log " + linux_shell::argument(w.log()));
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "recovering the update in " + harness::utf8(dir) + "\n");
  const auto started = harness::wait_for_record(w.record(), milliseconds(60000));
  ASSERT_TRUE(started) << joined(lines_of(w.log()));
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\" --update-failed=995");
  ASSERT_TRUE(wait_for_watchers());
  const std::vector<std::string> log = lines_of(w.log());
  EXPECT_TRUE(has_line(log,
                       "recovered a stopped update: update rolled back: the old version is back, the new one "
                       "still staged"))
      << joined(log);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(install.read(name(i)), "old " + std::to_string(i));
    EXPECT_EQ(install.read(staged(i)), "new " + std::to_string(i));
  }
  EXPECT_FALSE(install.has(L"_update_kit\\journal"));
  EXPECT_TRUE(harness::list_dir(install.path(L"_update_kit\\kept")).empty());
  EXPECT_EQ(update_recover(dir.c_str(), L"mirn.exe", w.log().c_str()), 0u) << "nothing left to recover";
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
  EXPECT_TRUE(log[1] == waiting ||
              (log[1].starts_with(waiting + holders) &&
               log[1].find("(pid " + std::to_string(GetCurrentProcessId()) + ")") != std::string::npos))
      << log[1];
  EXPECT_NE(std::find(log.begin(), log.end(), "updater exit status: 0"), log.end()) << joined(log);
  EXPECT_EQ(install.read(L"data\\settings.ini"), "new");
}

// Every file below `dir` (the kit's folder, the log, the stand-in's record
// and the watchers' copies aside) with its content.
std::map<std::wstring, std::string> files_below(const std::wstring& dir, const std::wstring& prefix = L"") {
  std::map<std::wstring, std::string> files;
  for (const std::wstring& name : harness::list_dir(harness::join(dir, prefix))) {
    const std::wstring relative = prefix.empty() ? name : prefix + L"\\" + name;
    if (relative == L"_update_kit" || relative == L"update.log" || relative == L"record" ||
        relative.starts_with(kWatcherStart)) {
      continue;
    }
    const std::wstring path = harness::join(dir, relative);
    if ((GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      files.merge(files_below(dir, relative));
    } else {
      files[relative] = harness::read_file(path).value_or("<unreadable>");
    }
  }
  return files;
}

// An updater that waits for ever for a target another process holds is
// ended at the time limit: the install directory is exactly as before the
// hand-over and the application comes back with 1460 (ERROR_TIMEOUT),
// through the command and through the kit's call alike.
TEST(KitWatch, AnUpdaterPastTheTimeLimitIsEndedAndTheOldVersionComesBack) {
  struct Case {
    const char* name;
    bool command;
  };
  for (const Case c : {Case{"the command", true}, Case{"the kit's call", false}}) {
    SCOPED_TRACE(c.name);
    const WatchedInstall w;
    ASSERT_TRUE(w.ok());
    const InstallDir& install = w.install();
    constexpr int kFiles = 8;
    for (int i = 0; i < kFiles; ++i) {
      const std::wstring n = std::to_wstring(i);
      ASSERT_TRUE(install.write(L"files\\f" + n + L".dat", "old " + std::to_string(i)));
      ASSERT_TRUE(install.write(L"files\\_new_f" + n + L".dat", "new " + std::to_string(i)));
    }
    const std::map<std::wstring, std::string> before = files_below(install.dir());
    const holder::Holder held({install.path(L"files\\f5.dat")}, FILE_SHARE_READ, L"once", 0, 0,
                              harness::join(w.temp(), L"holder"));
    ASSERT_TRUE(held.ready());

    const auto t0 = std::chrono::steady_clock::now();
    if (c.command) {
      // The options in an order of their own.
      const harness::RunResult r =
          w.command(L"hand-over " + linux_shell::argument(install.dir()) + L" mirn.exe --give-up-after 5 --log " +
                    linux_shell::argument(w.log()) + L" --watch");
      ASSERT_EQ(r.exit_code, 0u) << r.err;
    } else {
      const harness::ScopedEnv record(L"STANDIN_RECORD", w.record());
      // A caller built with the first version of the header: its structure
      // ends before window_title. One too short is refused.
      struct {
        uint32_t size;
        uint32_t give_up_after_seconds;
      } first_version{8, 5}, too_short{4, 5};
      const auto* options = reinterpret_cast<const update_watch_options*>(&first_version);
      EXPECT_EQ(update_hand_over_watched_ex(install.dir().c_str(), L"mirn.exe", w.log().c_str(),
                                            reinterpret_cast<const update_watch_options*>(&too_short)),
                static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      ASSERT_EQ(update_hand_over_watched_ex(install.dir().c_str(), L"mirn.exe", w.log().c_str(), options), 0u);
    }
    const auto started = harness::wait_for_record(w.record(), milliseconds(40000));
    const auto after = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(started) << joined(lines_of(w.log()));
    EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\" --update-failed=1460");
    EXPECT_GE(after.count(), 4500) << "given up before the limit";
    EXPECT_LE(after.count(), 20000) << "not given up within 20 s";
    ASSERT_TRUE(wait_for_watchers());
    EXPECT_EQ(files_below(install.dir()), before) << joined(lines_of(w.log()));
    EXPECT_FALSE(install.has(L"_update_kit\\journal"));
    // The held target's kept link cannot be deleted while it is held (one
    // file, all its names): the next keep step clears it.
    for (const std::wstring& name : harness::list_dir(install.path(L"_update_kit\\kept"))) {
      EXPECT_EQ(install.read(L"_update_kit\\kept\\" + name), "old 5") << harness::utf8(name);
    }
    EXPECT_LE(harness::list_dir(install.path(L"_update_kit\\kept")).size(), 1u);
    EXPECT_LE(watcher_copies(install.dir()).size(), 1u);
    const std::vector<std::string> log = lines_of(w.log());
    EXPECT_TRUE(has_line(log, "gave up on the updater after 5 s: ended it")) << joined(log);
    EXPECT_TRUE(has_line(log, "updater exit status: 1460")) << joined(log);

    update_outcome outcome{};
    outcome.size = sizeof outcome;
    ASSERT_EQ(update_last_outcome(install.dir().c_str(), &outcome), 0u);
    EXPECT_EQ(outcome.result, static_cast<uint32_t>(UPDATE_OUTCOME_ROLLED_BACK));
    EXPECT_EQ(outcome.has_status, 1u);
    EXPECT_EQ(outcome.status, static_cast<uint32_t>(ERROR_TIMEOUT));
    const harness::RunResult r = w.command(L"outcome " + linux_shell::argument(install.dir()));
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\"result\":\"rolled-back\",\"recovered\":false,\"status\":1460,")) << r.out;
    EXPECT_TRUE(held.stop());
  }
}

TEST(KitWatch, UpdateExeNextReplacesTheUpdaterAfterEveryRun) {
  constexpr int kRuns = 20;
  constexpr milliseconds kHang{180000};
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
    // Each step waited for is an end, bounded only against a hang: the
    // watcher ends after the updater, which starts the application before
    // it ends, and the application writes its record before it ends.
    ASSERT_TRUE(w.wait_for_end(kHang)) << joined(lines_of(w.log()));
    // The application's record, which it writes as it starts: the updater
    // starts it just before it ends, but under Wine the new process may not
    // be listed yet when the watcher has ended.
    EXPECT_TRUE(harness::wait_for_record(w.record(), kHang)) << "the application did not come back";
    EXPECT_TRUE(wait_for_end_of(install.path(L"mirn.exe"), kHang)) << "the application still runs";
    const std::vector<std::string> log = lines_of(w.log());
    EXPECT_TRUE(has_line(log, renamed_line(install))) << joined(log);
    if (install.read(L"update.exe") == next && !install.has(L"update.exe.next")) ++replaced;
    EXPECT_EQ(install.read(L"data.txt"), "new");
  }
  EXPECT_EQ(replaced, kRuns);
}

// The SHA-256 of the bytes, from the system.
std::vector<unsigned char> sha256(const std::string& bytes) {
  std::vector<unsigned char> digest(32);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  const bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
                  BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
                  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                 static_cast<ULONG>(bytes.size()), 0) >= 0 &&
                  BCryptFinishHash(hash, digest.data(), 32, 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) ADD_FAILURE() << "no SHA-256 from bcrypt.dll";
  return digest;
}

// 1,000 random bytes: a download gone wrong, as the new updater.
std::string garbage() {
  std::string bytes(1000, '\0');
  for (char& b : bytes) b = static_cast<char>(std::rand());
  if (bytes.starts_with("MZ")) bytes[0] = 'X';
  return bytes;
}

TEST_F(KitWatchTest, AGarbageNewUpdaterIsRefusedReportedNeverInstalledAndDiscarded) {
  const std::string updater = install.read(L"update.exe").value_or("");
  ASSERT_FALSE(updater.empty());
  const std::string bad = garbage();
  ASSERT_TRUE(harness::write_file(w.temp() + L"\\download.exe", bad));
  const std::vector<std::wstring> before = harness::list_dir(install.dir());
  EXPECT_EQ(update_stage_updater(install.dir().c_str(), (w.temp() + L"\\download.exe").c_str(), sha256(bad).data()),
            static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_EQ(harness::list_dir(install.dir()), before);

  // Put there by hand, it is reported, and the watched hand-over refused.
  ASSERT_TRUE(install.write(L"update.exe.next", bad));
  ASSERT_TRUE(install.write(L"data.txt", "old"));
  ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
  const std::string line = path8(install, L"update.exe.next") +
                           ": not a 64-bit Windows executable (no MZ header) (the watcher would leave it and keep the "
                           "old updater)";
  wchar_t problem[512];
  EXPECT_EQ(update_check_staged(install.dir().c_str(), L"mirn.exe", problem, std::size(problem)),
            static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_EQ(harness::utf8(problem), line);
  harness::RunResult r = w.hand_over();
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.err, "update-stage: cannot hand over to the updater in " + harness::utf8(install.dir()) + ": " + line +
                       " (os error 193)\n");
  EXPECT_FALSE(harness::exists(w.log()));

  // Forced past the check, the watcher checks again: it starts no updater,
  // and the application comes back with the check's code.
  {
    const child::Process watcher = start_watcher(w);
    ASSERT_TRUE(watcher.started()) << watcher.start_error();
    EXPECT_EQ(watcher.wait(milliseconds(30000)), 1u);
  }
  const auto started = harness::wait_for_record(w.record());
  ASSERT_TRUE(started) << joined(lines_of(w.log()));
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\" --update-failed=193");
  const std::vector<std::string> log = lines_of(w.log());
  EXPECT_TRUE(has_line(log, "cannot hand over: " + line)) << joined(log);
  EXPECT_EQ(install.read(L"data.txt"), "old");
  EXPECT_EQ(install.read(L"update.exe"), updater);
  EXPECT_EQ(install.read(L"update.exe.next"), bad);

  // Discarded, it is gone, and the next watched hand-over goes through.
  DWORD removed = 0;
  EXPECT_EQ(update_discard_staged(install.dir().c_str(), &removed), 0u);
  EXPECT_EQ(removed, 2u);  // update.exe.next and the staged data.txt
  EXPECT_FALSE(install.has(L"update.exe.next"));
  ASSERT_TRUE(install.write(L"_new_data.txt", "newer"));
  const std::wstring second_log = install.path(L"second.log");
  r = w.command(L"hand-over " + linux_shell::argument(install.dir()) + L" mirn.exe --log " +
                linux_shell::argument(second_log) + L" --watch");
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_TRUE(harness::wait_for_text(second_log, "updater exit status: 0\n", milliseconds(30000)))
      << joined(lines_of(second_log));
  EXPECT_TRUE(wait_for_watchers());
  EXPECT_EQ(install.read(L"data.txt"), "newer");
}

TEST_F(KitWatchTest, ANewUpdaterStagedThroughTheKitIsInstalledAfterTheRun) {
  const std::string next = harness::read_file(harness::updater_exe()).value_or("") + "the new updater";
  ASSERT_TRUE(harness::write_file(w.temp() + L"\\download.exe", next));
  const std::wstring source = w.temp() + L"\\download.exe";
  EXPECT_EQ(update_stage_updater(install.dir().c_str(), source.c_str(), sha256("not it").data()),
            static_cast<DWORD>(ERROR_INVALID_DATA));
  ASSERT_EQ(update_stage_updater(install.dir().c_str(), source.c_str(), sha256(next).data()), 0u);
  EXPECT_EQ(install.read(L"update.exe.next"), next);
  for (const std::wstring& name : harness::list_dir(install.dir())) EXPECT_FALSE(name.starts_with(L"_stage_"));
  wchar_t problem[512];
  EXPECT_EQ(update_check_staged(install.dir().c_str(), L"mirn.exe", problem, std::size(problem)), 0u)
      << harness::utf8(problem);

  ASSERT_TRUE(install.write(L"data.txt", "old"));
  ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
  const harness::RunResult r = w.hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  ASSERT_TRUE(harness::wait_for_record(w.record()));
  ASSERT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
  const std::vector<std::string> log = lines_of(w.log());
  EXPECT_TRUE(has_line(log, renamed_line(install))) << joined(log);
  EXPECT_EQ(install.read(L"update.exe"), next);
  EXPECT_FALSE(install.has(L"update.exe.next"));
  EXPECT_EQ(install.read(L"data.txt"), "new");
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
  ASSERT_EQ(log.size(), 4u) << joined(log);
  EXPECT_EQ(log[0],
            "Replacing " + path8(install, L"_new_update-stage.exe") + " with " + path8(install, L"update-stage.exe"));
  std::sort(log.begin() + 1, log.end());
  EXPECT_EQ(log[1], "mirn stand-in ran");
  EXPECT_EQ(log[2], "update done: the new version is installed");
  EXPECT_EQ(log[3], "updater exit status: 0");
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
// adds its own as fast as it can: the update goes through all the same, the
// application comes back and no write of the other writer fails. Windows
// puts every such write at the end of the file in one piece, so there every
// line arrives whole and none is lost as well. Wine 8 does not: it finds the
// end and writes there in two steps, and writes of two processes at the same
// moment overwrite each other; there the test says how many lines came
// through whole. That the log the updater is given appends, so that lines
// stay whole where appends are whole, is checked on the in-memory Windows
// (tests/host/kit_hand_over_test.cpp).
TEST_F(KitWatchTest, AnotherWriterOfTheLogMeanwhileStopsNothingAndOnWindowsTearsNoLine) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    const std::wstring name = L"files\\file" + std::to_wstring(i) + L".dat";
    const std::wstring staged = L"files\\_new_file" + std::to_wstring(i) + L".dat";
    ASSERT_TRUE(install.write(name, "old"));
    ASSERT_TRUE(install.write(staged, "new"));
  }
  harness::Handle log(CreateFileW(w.log().c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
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
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(install.read(L"files\\file" + std::to_wstring(i) + L".dat"), "new") << i;
  }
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
    std::printf(
        "[ info     ] %d of %d lines came through whole (expected under Wine 8, which tears appends of two "
        "processes to one file: whole lines are checked on Windows and on the in-memory Windows)\n",
        own + updater, written_lines + kFiles);
    return;
  }
  EXPECT_EQ(own, written_lines);
  EXPECT_EQ(updater, kFiles);
  EXPECT_EQ(other, 0);
}

}  // namespace

namespace {

// While a watched update runs (its updater waits at a held target), every
// call of the command that would change what is staged, check it or hand
// over again is refused with ERROR_BUSY and changes nothing; once the
// update has ended they go on.
TEST(KitWatchedUpdateIsOneThing, EveryCallWhileItRunsIsRefusedWithBusy) {
  WatchedInstall w;
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.install().write(L"data.bin", "old"));
  ASSERT_TRUE(w.install().write(L"_new_data.bin", "new"));
  ASSERT_TRUE(w.install().write(L"readme.txt", "readme"));
  const std::wstring source = harness::join(w.temp(), L"source");
  ASSERT_TRUE(harness::write_file(source, "readme 2"));
  const holder::Holder target({w.install().path(L"data.bin")}, FILE_SHARE_READ, L"once", 0, 0,
                              harness::join(w.temp(), L"target"));
  ASSERT_TRUE(target.ready());
  const harness::RunResult handed = w.hand_over();
  ASSERT_EQ(handed.exit_code, 0u) << handed.err;
  ASSERT_TRUE(harness::wait_for_text(w.log(), "Replacing ", milliseconds(30000))) << joined(lines_of(w.log()));
  const std::wstring dir = linux_shell::argument(w.install().dir());
  const std::wstring calls[] = {
      L"stage " + dir + L" readme.txt " + linux_shell::argument(source),
      L"stage-removal " + dir + L" readme.txt",
      L"discard " + dir,
      L"hand-over " + dir + L" mirn.exe",
      L"hand-over " + dir + L" mirn.exe --log " + linux_shell::argument(w.log()) + L" --watch",
  };
  for (const std::wstring& call : calls) {
    SCOPED_TRACE(harness::utf8(call));
    const harness::RunResult r = w.command(call);
    EXPECT_EQ(r.exit_code, 1u) << r.out << r.err;
    EXPECT_NE(r.err.find("(os error 170)"), std::string::npos) << r.err;
  }
  const harness::RunResult checked = w.command(L"check " + dir + L" mirn.exe");
  EXPECT_EQ(checked.exit_code, 1u) << checked.err;
  EXPECT_NE(checked.out.find("a watched update of it runs"), std::string::npos) << checked.out;
  EXPECT_FALSE(w.install().has(L"_new_readme.txt"));
  EXPECT_EQ(w.install().read(L"_new_data.bin"), "new") << "nothing discarded";
  target.go();
  EXPECT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
  EXPECT_EQ(w.install().read(L"data.bin"), "new");
  EXPECT_EQ(w.command(L"stage " + dir + L" readme.txt " + linux_shell::argument(source)).exit_code, 0u);
  EXPECT_EQ(w.install().read(L"_new_readme.txt"), "readme 2");
  EXPECT_TRUE(target.stop());
}

}  // namespace
