// The watched update's transaction with the real update.exe and the real
// file system: the old files kept as hard links survive the updater's
// renames, and after its run the install directory holds the whole new
// version, or (the updater failing part-way, a file held while the kit
// puts it back) exactly the old one with the new still staged.
//
// The kit's engine speaks the platform layer's types: its headers come
// before <windows.h>, whose macros take over from there (as in the kit's
// own Windows files).
#include "client/files/file_moves.h"
#include "client/store/install_lock.h"
#include "client/store/kit_folder.h"
#include "client/platform/platform.h"
#include "client/transaction/transaction.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"

namespace {

using harness::InstallDir;
using std::chrono::milliseconds;

Path path_of(const std::wstring& text) { return Path(text.begin(), text.end()); }

// The file index of a path, 0 when it cannot be read.
ULONGLONG file_index(const std::wstring& path) {
  harness::Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return 0;
  return (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

UpdaterReport report_of(const harness::RunResult& r) {
  UpdaterReport report;
  const std::string text = r.out + r.err;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    note_updater_line(report, std::string_view(text).substr(start, end - start));
  }
  return report;
}

class KitTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install.ok());
    ASSERT_TRUE(install.write(L"core.dll", "core 1"));
    ASSERT_TRUE(install.write(L"_new_core.dll", "core 2"));
    ASSERT_TRUE(install.write(L"data\\deep\\settings.ini", "settings 1"));
    ASSERT_TRUE(install.write(L"data\\deep\\_new_settings.ini", "settings 2"));
  }

  // Runs the real updater as the watcher does.
  harness::RunResult run_updater() const {
    harness::RunOptions options;
    options.current_directory = install.dir();
    options.environment = {{L"STANDIN_RECORD", record}};
    return harness::run(install.updater(), L"\"" + install.updater() + L"\" mirn.exe", options);
  }

  void expect_old() const {
    EXPECT_EQ(install.read(L"core.dll"), "core 1");
    EXPECT_EQ(install.read(L"_new_core.dll"), "core 2");
    EXPECT_EQ(install.read(L"data\\deep\\settings.ini"), "settings 1");
    EXPECT_EQ(install.read(L"data\\deep\\_new_settings.ini"), "settings 2");
    expect_nothing_kept();
  }

  void expect_nothing_kept() const {
    EXPECT_FALSE(install.has(L"_update_kit\\journal"));
    EXPECT_TRUE(harness::list_dir(install.path(L"_update_kit\\kept")).empty());
  }

  static harness::InstallOptions options() {
    harness::InstallOptions o;
    o.with_standin = true;
    return o;
  }

  const InstallDir install{options()};
  const Path dir = path_of(install.dir());
  // The kit folder's paths, as a kit call makes them once at its start.
  const KitPaths kit = kit_paths(dir).value();
  const std::wstring record = harness::join(install.dir(), L"record");
};

TEST_F(KitTransactionTest, ASucceedingUpdaterLeavesTheWholeNewVersion) {
  auto lock = take_install_lock(kit);
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(watched_update_runs(kit));
  auto journal = keep_old_version(kit);
  ASSERT_TRUE(journal.ok()) << journal.error().code;
  ASSERT_EQ(journal->entries.size(), 2u);
  EXPECT_FALSE(journal->entries[0].copied) << "hard links work here";
  const ULONGLONG old_core = file_index(install.path(L"core.dll"));
  EXPECT_NE(old_core, 0u);

  const harness::RunResult r = run_updater();
  ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
  // The updater's rename left the kept name on the old file, whole.
  bool kept_whole = false;
  for (const std::wstring& name : harness::list_dir(install.path(L"_update_kit\\kept"))) {
    const std::wstring kept = install.path(L"_update_kit\\kept\\" + name);
    if (file_index(kept) == old_core) kept_whole = harness::read_file(kept) == "core 1";
  }
  EXPECT_TRUE(kept_whole);
  const Outcome outcome = settle(kit, *journal, r.exit_code, report_of(r), nullptr, nullptr);
  EXPECT_EQ(outcome.result, OutcomeResult::done);
  EXPECT_EQ(install.read(L"core.dll"), "core 2");
  EXPECT_EQ(install.read(L"data\\deep\\settings.ini"), "settings 2");
  EXPECT_FALSE(install.has(L"_new_core.dll"));
  expect_nothing_kept();
  EXPECT_EQ(read_outcome(kit).value(), outcome);
  EXPECT_TRUE(harness::wait_for_record(record)) << "the updater started the application";
}

// A file that another process holds with write sharing but no delete
// sharing passes the updater's check and makes its rename fail (status
// 101); the files renamed before it go back.
TEST_F(KitTransactionTest, AnUpdaterThatFailsPartWayLeavesTheWholeOldVersion) {
  auto journal = keep_old_version(kit);
  ASSERT_TRUE(journal.ok()) << journal.error().code;
  // The journal is in the updater's order: the last target fails.
  const Path& last = journal->entries.back().target;
  const std::wstring held = install.path(std::wstring(last.begin(), last.end()));
  harness::HeldFile scanner(held, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(scanner.ok());
  const harness::RunResult r = run_updater();
  scanner.release();
  ASSERT_EQ(r.exit_code, 101u) << r.out << r.err;
  const Outcome outcome = settle(kit, *journal, r.exit_code, report_of(r), nullptr, nullptr);
  EXPECT_EQ(outcome.result, OutcomeResult::rolled_back);
  EXPECT_EQ(outcome.put_back, 1u) << r.out;
  EXPECT_EQ(harness::utf8(std::wstring(outcome.failure_path.begin(), outcome.failure_path.end())), harness::utf8(held));
  EXPECT_EQ(outcome.failure_code, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << r.err;
  expect_old();
  EXPECT_FALSE(harness::exists(record)) << "a failed run starts nothing";
}

// The replaced file is held (a scanner looking at it) when the kit renames
// it back: the kit waits, then puts it back.
TEST_F(KitTransactionTest, AFileHeldWhileRollingBackIsWaitedFor) {
  auto journal = keep_old_version(kit);
  ASSERT_TRUE(journal.ok()) << journal.error().code;
  // The status of a killed run under Wine: 0, with one file not installed.
  ASSERT_TRUE(MoveFileExW(install.path(L"_new_core.dll").c_str(), install.path(L"core.dll").c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  harness::HeldFile scanner(install.path(L"core.dll"), FILE_SHARE_READ);
  ASSERT_TRUE(scanner.ok());
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  {
    const harness::ReleaseLater later(std::move(scanner), milliseconds(700));
    outcome = settle(kit, *journal, 0, {}, nullptr, nullptr);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(600));
  EXPECT_EQ(outcome.result, OutcomeResult::rolled_back);
  EXPECT_EQ(outcome.put_back, 1u);
  expect_old();
}

}  // namespace

namespace {

// The watcher ends the updater at its time limit; the kit's own process it
// never ends, by its pseudo handle or by a real one (the test would end
// here if it did).
// What GetFileInformationByHandle says of the entry itself, as a
// fingerprint; nullopt when it cannot be read.
std::optional<Fingerprint> by_handle_print(const std::wstring& path) {
  harness::Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  Fingerprint f;
  f.identity.volume = info.dwVolumeSerialNumber;
  f.identity.index = (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  f.size = (ULONGLONG{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  f.write_time = (ULONGLONG{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  return f;
}

// The kit's fingerprints, which read the volume serial once per directory,
// are what GetFileInformationByHandle gives of each file: journals written
// either way are judged alike.
TEST(KitFingerprint, EveryFileGivesWhatItsByHandleInformationSays) {
  const InstallDir install;
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.write(L"core.dll", "core 1"));
  ASSERT_TRUE(install.write(L"data\\deep\\settings.ini", "settings, longer"));
  ASSERT_TRUE(install.mkdir(L"other"));
  ASSERT_TRUE(CreateHardLinkW(install.path(L"other\\settings link").c_str(),
                              install.path(L"data\\deep\\settings.ini").c_str(), nullptr));
  // Links made from the Linux side (Wine makes none): to a directory, which
  // a path through it follows, to one outside Wine's drive of the install
  // directory, and to a file, which Wine shows as the file.
  // They go before the install directory, whose removal would follow the
  // one to a directory.
  struct LinuxLinks {
    std::optional<std::string> dir;
    std::optional<int> run(const std::string& command) const {
      return linux_shell::run("cd " + linux_shell::shell_word(*dir) + " && " + command);
    }
    ~LinuxLinks() {
      if (dir) (void)run("rm -rf \"$(readlink elsewhere)\"; rm -f dirlink elsewhere other/filelink");
    }
  };
  const LinuxLinks links{linux_shell::unix_path(install.dir())};
  if (links.dir) {
    ASSERT_EQ(links.run("ln -s data/deep dirlink && ln -s ../core.dll other/filelink && d=$(mktemp -d) && "
                        "printf far > \"$d/far.txt\" && ln -s \"$d\" elsewhere"),
              0);
  }
  struct Case {
    const wchar_t* name;
    const wchar_t* same_file_as;  // null: a file of its own
    bool linux_link;
  };
  const Case cases[] = {
      {L"core.dll", nullptr, false},
      {L"data\\deep\\settings.ini", nullptr, false},
      {L"other\\settings link", L"data\\deep\\settings.ini", false},  // a hard link
      {L"update.exe", nullptr, false},
      {L"dirlink\\settings.ini", L"data\\deep\\settings.ini", true},
      {L"other\\filelink", L"core.dll", true},
      {L"elsewhere\\far.txt", nullptr, true},
  };
  VolumeSerials serials;  // one operation's, as the keep step's
  std::vector<Fingerprint> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(harness::utf8(c.name));
    if (c.linux_link && !links.dir) continue;
    const auto expected = by_handle_print(install.path(c.name));
    ASSERT_TRUE(expected);
    EXPECT_NE(expected->identity.index, 0u);
    auto path = to_platform_path(path_of(install.path(c.name)));
    ASSERT_TRUE(path.ok());
    for (int pass = 0; pass < 2; ++pass) {  // the second from the directory's known serial
      auto print = fingerprint_of(*path, serials);
      ASSERT_TRUE(print.ok()) << print.error().code;
      ASSERT_TRUE(*print);
      EXPECT_EQ(**print, *expected);
    }
    auto alone = fingerprint_of(*path);
    ASSERT_TRUE(alone.ok() && *alone);
    EXPECT_EQ(**alone, *expected);
    if (c.same_file_as != nullptr) {
      EXPECT_EQ(expected->identity, by_handle_print(install.path(c.same_file_as))->identity);
    } else {
      for (const Fingerprint& other : seen) EXPECT_NE(expected->identity, other.identity);
    }
    seen.push_back(*expected);
  }
  auto gone = fingerprint_of(*to_platform_path(path_of(install.path(L"gone.dll"))), serials);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
}

TEST(KitTerminate, TheKitEndsAnotherProcessNeverItsOwn) {
  EXPECT_FALSE(win::TerminateProcess(::GetCurrentProcess(), 7));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self,
                              PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
  const harness::Handle owned(self);
  EXPECT_FALSE(win::TerminateProcess(self, 7));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Another process that waits (for a "go" that never comes).
  const InstallDir install{harness::InstallOptions{}};
  ASSERT_TRUE(install.write(L"held.txt", "held"));
  ASSERT_TRUE(install.write(L"list.txt", harness::utf8(install.path(L"held.txt")) + "\n"));
  child::Process other =
      child::start(harness::built_beside(L"file_holder.exe"),
                   L"file_holder.exe \"" + install.path(L"list.txt") + L"\" 1 once 0 0 \"" + install.dir() + L"\"", {});
  ASSERT_TRUE(other.started());
  EXPECT_TRUE(win::TerminateProcess(other.handle(), 1460));
  const auto status = other.wait(milliseconds(30000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1460u);
}

}  // namespace
