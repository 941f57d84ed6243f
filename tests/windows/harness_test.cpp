// The rig itself: what the other Windows tests rely on when they start a
// program, read its streams and hold files open. The stand-in main
// application reports how it was started.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/windows/harness.h"

namespace {

using harness::InstallDir;
using harness::RunOptions;
using harness::RunResult;

harness::InstallOptions standin_only() {
  harness::InstallOptions options;
  options.with_updater = false;
  options.with_standin = true;
  return options;
}

// Takes the options by value so that adding the record path leaves the caller's copy unchanged. It
// is added last, so it overrides a STANDIN_RECORD the caller may have set.
RunResult run_standin(const InstallDir& install, const std::wstring& command_line, RunOptions options = {}) {
  options.environment.emplace_back(L"STANDIN_RECORD", install.path(L"record"));
  return harness::run(install.path(L"mirn.exe"), command_line, options);
}

TEST(Harness, PassesTheCommandLineEnvironmentAndDirectoryExactly) {
  InstallDir install(standin_only());
  InstallDir elsewhere;
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(elsewhere.ok());
  // Chosen to break if anything re-parses or converts the line: leading and trailing spaces, an
  // unmatched quote after a backslash, and a lone surrogate that a trip through UTF-8 would
  // replace. It does not name the program either, which works because run() passes the application
  // path separately.
  const std::wstring line = L"  odd\\\"name  \xD800 \"quoted arg\" ";
  RunOptions options;
  options.current_directory = elsewhere.dir();
  options.environment.emplace_back(L"STANDIN_ENV", L"caf\u00e9");
  const RunResult r = run_standin(install, line, options);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out, "mirn stand-in ran\n");
  EXPECT_EQ(r.err, "");
  const auto record = harness::wait_for_record(install.path(L"record"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at(L"command_line"), line);
  EXPECT_EQ(record->at(L"current_directory"), elsewhere.dir());
  EXPECT_EQ(record->at(L"env"), L"caf\u00e9");
  EXPECT_EQ(record->at(L"exe"), install.path(L"mirn.exe"));
  EXPECT_EQ(record->at(L"stdout"), L"pipe");
  EXPECT_EQ(record->at(L"stderr"), L"pipe");
  EXPECT_NE(record->at(L"stdin"), L"none");
}

TEST(Harness, RemovesAnEnvironmentVariable) {
  InstallDir install(standin_only());
  ASSERT_TRUE(install.ok());
  // Set in this process so that the child would inherit it if the removal did not work.
  SetEnvironmentVariableW(L"STANDIN_ENV", L"inherited");
  RunOptions options;
  options.environment.emplace_back(L"standin_env", std::nullopt);  // names compare without case
  const RunResult r = run_standin(install, L"mirn.exe", options);
  // Cleared before the first ASSERT after the run, because a failed ASSERT leaves the test at once
  // and the variable would leak into later tests.
  SetEnvironmentVariableW(L"STANDIN_ENV", nullptr);
  ASSERT_TRUE(r.started);
  const auto record = harness::wait_for_record(install.path(L"record"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->count(L"env"), 0u);
}

TEST(Harness, CanStartAProgramWithoutStandardHandles) {
  InstallDir install(standin_only());
  ASSERT_TRUE(install.ok());
  RunOptions options;
  options.no_std_handles = true;
  const RunResult r = run_standin(install, L"mirn.exe", options);
  ASSERT_TRUE(r.started);
  // With no pipes to read, the output stays empty and the record file is the only way to see what
  // the child found.
  EXPECT_EQ(r.out, "");
  const auto record = harness::wait_for_record(install.path(L"record"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at(L"stdin"), L"none");
  EXPECT_EQ(record->at(L"stdout"), L"none");
  EXPECT_EQ(record->at(L"stderr"), L"none");
}

TEST(Harness, ReportsTheFullExitCode) {
  InstallDir install(standin_only());
  ASSERT_TRUE(install.ok());
  RunOptions options;
  // The value is above 2147483647, so it would not survive being handled as a signed 32-bit
  // number.
  options.environment.emplace_back(L"STANDIN_EXIT_CODE", L"3221225725");  // 0xC00000FD
  const RunResult r = run_standin(install, L"mirn.exe", options);
  EXPECT_EQ(r.exit_code, 0xC00000FDu);
}

TEST(Harness, KillsAProgramThatOverstaysItsTimeout) {
  InstallDir install(standin_only());
  ASSERT_TRUE(install.ok());
  RunOptions options;
  options.environment.emplace_back(L"STANDIN_SLEEP_MS", L"60000");
  options.timeout = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run_standin(install, L"mirn.exe", options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(install.has(L"record"));
}

TEST(Harness, HeldFileBlocksWritersUntilReleased) {
  InstallDir install(standin_only());
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.write(L"target.bin", "old"));
  const std::wstring target = install.path(L"target.bin");
  // Returns 0 or the error of the open. The probe shares everything, so a sharing violation can
  // only come from the other holder's share mode, and its handle closes on return so it does not
  // disturb the next probe.
  auto open_for_writing = [&] {
    harness::Handle h(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    return h.valid() ? 0u : GetLastError();
  };
  // Sharing only reads is what makes a later open for writing fail.
  harness::HeldFile held(target, FILE_SHARE_READ);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(open_for_writing(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  {
    // `held` is empty after the move, and the thread now decides when the file is released. The
    // loop gives up after 20 seconds, and leaving the block joins the thread, so the last check
    // runs after the release.
    harness::ReleaseLater later(std::move(held), std::chrono::milliseconds(200));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (open_for_writing() != 0 && std::chrono::steady_clock::now() < deadline) Sleep(20);
  }
  EXPECT_EQ(open_for_writing(), 0u);
}

TEST(Harness, InstallDirectoriesAreFreshAndGoAway) {
  std::wstring first;
  {
    InstallDir a;
    InstallDir b;
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    // Both directories come from the same process and possibly the same tick, so this relies on
    // the counter in the name.
    EXPECT_NE(a.dir(), b.dir());
    EXPECT_EQ(harness::list_dir(a.dir()), std::vector<std::wstring>{L"update.exe"});
    // Nested directories and a read-only file give the destructor the harder cases: recursion and
    // an attribute that blocks deletion.
    ASSERT_TRUE(a.write(L"deep\\er\\file.txt", "x"));
    ASSERT_TRUE(a.write(L"readonly.txt", "x"));
    SetFileAttributesW(a.path(L"readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    // Copied out because the path is needed after `a` has been destroyed.
    first = a.dir();
  }
  EXPECT_FALSE(harness::exists(first));
}

}  // namespace
