// A watched update that adds and drops files, with the real update.exe and
// the real watcher: after a success the install holds exactly the new
// version's files, after the updater stops part-way (another process holds
// a staged file, status 101) exactly the old version's, the new one still
// staged and recorded, so that handing over again is a retry.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "client/api/update_client.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using std::chrono::milliseconds;
using namespace watched;

// Every file below `dir` (relative name and content), but the kit's folder,
// the watchers' copies and the test's own files (the log, the stand-in's
// record).
using FileSet = std::map<std::string, std::string>;

void collect(const std::wstring& dir, const std::wstring& relative, FileSet& files) {
  for (const std::wstring& name : harness::list_dir(harness::join(dir, relative))) {
    const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if (relative.empty() &&
        (name == L"_update_kit" || name.starts_with(kWatcherStart) || name == L"update.log" || name == L"record")) {
      continue;
    }
    const std::wstring full = harness::join(dir, path);
    if ((GetFileAttributesW(full.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      files[harness::utf8(path) + "\\"] = "";
      collect(dir, path, files);
    } else {
      files[harness::utf8(path)] = harness::read_file(full).value_or("<unreadable>");
    }
  }
}

FileSet file_set(const std::wstring& dir) {
  FileSet files;
  collect(dir, L"", files);
  return files;
}

std::string shown(const FileSet& files) {
  std::string text;
  for (const auto& [name, content] : files) text += "  " + name + (name.ends_with("\\") ? "" : "=" + content) + "\n";
  return text;
}

class KitFileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.ok());
    // The old version beside the updater, the kit's command and mirn.exe.
    for (const auto& [name, content] : old_files()) {
      if (name.ends_with("\\")) continue;
      ASSERT_TRUE(install.write(harness::widen(name), content)) << name;
    }
    // The downloads of the new version.
    for (const char* name : {"a.dll", "b.dll", "extra.dll", "notes.txt"}) {
      ASSERT_TRUE(harness::write_file(download(name), new_content(name)));
    }
    before_ = file_set(install.dir());
    for (const auto& [name, content] : old_files()) {
      EXPECT_EQ(before_.count(name), 1u) << name;
    }
  }

  static FileSet old_files() {
    return {{"a.dll", "a 1"},
            {"b.dll", "b 1"},
            {"lib\\", ""},
            {"lib\\plugin.dll", "p 1"},
            {"data\\", ""},
            {"data\\keep.ini", "stays"},
            {"data\\old.dat", "dropped by the new version"}};
  }
  static std::string new_content(const std::string& name) { return name + ", version 2"; }
  std::wstring download(const std::string& name) const { return harness::join(w.temp(), harness::widen(name)); }

  // The whole new version: the replaced files new, two new ones (one in a
  // directory that exists), the dropped one gone, the rest as it was.
  FileSet new_version() const {
    FileSet files = before_;
    files["a.dll"] = new_content("a.dll");
    files["b.dll"] = new_content("b.dll");
    files["lib\\extra.dll"] = new_content("extra.dll");
    files["notes.txt"] = new_content("notes.txt");
    files.erase("data\\old.dat");
    return files;
  }
  // The old version with the new one staged.
  FileSet old_version_staged() const {
    FileSet files = before_;
    files["_new_a.dll"] = new_content("a.dll");
    files["_new_b.dll"] = new_content("b.dll");
    return files;
  }

  std::vector<std::wstring> pending() const { return harness::list_dir(install.path(L"_update_kit\\pending")); }

  // A watched hand-over through the command, waited for to its end and for
  // the application it started; the log's lines that it added.
  std::vector<std::string> hand_over_and_wait() const {
    const std::size_t before = lines_of(w.log()).size();
    const auto added = [&] {
      const std::vector<std::string> lines = lines_of(w.log());
      return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())),
                                      lines.end());
    };
    const auto has = [&](const std::string& start) {
      const std::vector<std::string> lines = added();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    const harness::RunResult r = w.hand_over();
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(120000);
    while (!(has("updater exit status: ") && has("mirn stand-in ran")) && std::chrono::steady_clock::now() < deadline) {
      Sleep(100);
    }
    EXPECT_TRUE(wait_for_watchers()) << joined(lines_of(w.log()));
    EXPECT_TRUE(has("mirn stand-in ran")) << joined(lines_of(w.log()));
    return added();
  }

  const WatchedInstall w;
  const harness::InstallDir& install = w.install();
  FileSet before_;
};

TEST_F(KitFileSetTest, ASuccessLeavesExactlyTheNewFileSet) {
  const std::wstring dir = install.dir();
  ASSERT_EQ(update_stage_file(dir.c_str(), L"a.dll", download("a.dll").c_str(), nullptr), 0u);
  ASSERT_EQ(update_stage_file(dir.c_str(), L"b.dll", download("b.dll").c_str(), nullptr), 0u);
  ASSERT_EQ(update_stage_new_file(dir.c_str(), L"lib\\extra.dll", download("extra.dll").c_str(), nullptr), 0u);
  ASSERT_EQ(update_stage_new_file(dir.c_str(), L"notes.txt", download("notes.txt").c_str(), nullptr), 0u);
  ASSERT_EQ(update_stage_removal(dir.c_str(), L"data\\old.dat"), 0u);
  // Nothing new appears under its final name before the hand-over.
  EXPECT_EQ(file_set(dir), old_version_staged()) << shown(file_set(dir));
  EXPECT_EQ(pending().size(), 5u);
  wchar_t problem[512];
  EXPECT_EQ(update_check_staged(dir.c_str(), L"mirn.exe", problem, std::size(problem)), 0u) << harness::utf8(problem);
  // The plain hand-over could not place them: it starts nothing.
  EXPECT_EQ(update_hand_over(dir.c_str(), L"mirn.exe", nullptr), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

  const std::vector<std::string> log = hand_over_and_wait();
  EXPECT_NE(std::find(log.begin(), log.end(), "update done: the new version is installed"), log.end()) << joined(log);
  const FileSet after = file_set(dir);
  EXPECT_EQ(after, new_version()) << shown(after);
  EXPECT_TRUE(pending().empty()) << "the records were consumed";
  EXPECT_TRUE(harness::list_dir(install.path(L"_update_kit\\kept")).empty());
  EXPECT_FALSE(install.has(L"_update_kit\\journal"));
}

// The command stages the same update; a process holds the staged file that
// the updater renames second, so it stops after the first with 101.
TEST_F(KitFileSetTest, AFailurePartWayLeavesExactlyTheOldFileSetAndHandingOverAgainIsARetry) {
  const std::wstring dir = linux_shell::argument(install.dir());
  for (const std::wstring& args :
       {L"stage " + dir + L" a.dll " + linux_shell::argument(download("a.dll")),
        L"stage " + dir + L" b.dll " + linux_shell::argument(download("b.dll")),
        L"stage " + dir + L" lib\\extra.dll " + linux_shell::argument(download("extra.dll")) + L" --new",
        L"stage " + dir + L" notes.txt " + linux_shell::argument(download("notes.txt")) + L" --new",
        L"stage-removal " + dir + L" data\\old.dat"}) {
    const harness::RunResult r = w.command(args);
    ASSERT_EQ(r.exit_code, 0u) << harness::utf8(args) << ": " << r.err;
  }
  EXPECT_EQ(file_set(install.dir()), old_version_staged());

  // The staged files in the order the updater's walk meets them.
  std::vector<std::wstring> staged;
  for (const std::wstring& name : harness::listing_order(install.dir())) {
    if (name.starts_with(L"_new_")) staged.push_back(name);
  }
  ASSERT_EQ(staged.size(), 2u);
  {
    harness::HeldFile scanner(install.path(staged[1]), FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(scanner.ok());
    const std::vector<std::string> log = hand_over_and_wait();
    EXPECT_NE(std::find(log.begin(), log.end(), "updater exit status: 101"), log.end()) << joined(log);
    EXPECT_NE(std::find(log.begin(), log.end(), "put back " + path8(install, staged[0].substr(5))), log.end())
        << joined(log);
    EXPECT_NE(
        std::find(log.begin(), log.end(), "update rolled back: the old version is back, the new one still staged"),
        log.end())
        << joined(log);
  }
  FileSet after = file_set(install.dir());
  EXPECT_EQ(after, old_version_staged()) << shown(after);
  EXPECT_EQ(pending().size(), 5u) << "the new files and the removal wait for the retry";
  EXPECT_FALSE(install.has(L"_update_kit\\journal"));

  // Released: the same hand-over again installs the whole new version.
  const std::vector<std::string> log = hand_over_and_wait();
  EXPECT_NE(std::find(log.begin(), log.end(), "update done: the new version is installed"), log.end()) << joined(log);
  after = file_set(install.dir());
  EXPECT_EQ(after, new_version()) << shown(after);
  EXPECT_TRUE(pending().empty());
}

}  // namespace
