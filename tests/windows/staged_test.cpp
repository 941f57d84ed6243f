// Staged "_new_" files through the real update.exe: which entries are
// collected, the order in which they replace their targets, the wait for a
// target that is still held open, and how a run ends when a target cannot be
// waited for or a rename fails.
//
// Every case runs `update.exe mirn.exe` with the stand-in as mirn.exe. The
// stand-in writes "mirn stand-in ran" to the output pipe it inherits, and the
// harness reads the pipes until every writer has gone, so the standard
// output of a run shows whether the main application was started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/harness.h"

namespace {

using harness::InstallDir;
using harness::RunResult;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kLaunched[] = "mirn stand-in ran\n";

harness::InstallOptions with_standin() {
  harness::InstallOptions options;
  options.with_standin = true;
  return options;
}

harness::InstallOptions plain_directory() {
  harness::InstallOptions options;
  options.with_updater = false;
  return options;
}

RunResult run_updater(const InstallDir& install, const std::wstring& command_line = L"update.exe mirn.exe") {
  return harness::run(install.updater(), command_line);
}

std::string replacing(const std::wstring& staged, const std::wstring& target) {
  return "Replacing " + harness::utf8(staged) + " with " + harness::utf8(target) + "\n";
}

std::wstring target_of(const std::wstring& staged) {
  const std::size_t cut = staged.find_last_of(L'\\');
  return staged.substr(0, cut + 1) + staged.substr(cut + 1 + 5);
}

bool is_staged_name(const std::wstring& name) { return name.compare(0, 5, L"_new_") == 0; }

bool is_real_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The staged files of a tree without links in the order the updater is to
// meet them: each directory's entries as the system lists them, and the
// staged files of a subdirectory at the place where the subdirectory stands.
void staged_in_walk_order(const std::wstring& dir, std::vector<std::wstring>& out) {
  for (const std::wstring& name : harness::listing_order(dir)) {
    const std::wstring path = harness::join(dir, name);
    if (is_staged_name(name)) {
      out.push_back(path);
    } else if (is_real_directory(path)) {
      staged_in_walk_order(path, out);
    }
  }
}

// The "Replacing" lines of the given staged files, in that order.
std::string replacing_lines(const std::vector<std::wstring>& staged) {
  std::string out;
  for (const std::wstring& s : staged) out += replacing(s, target_of(s));
  return out;
}

// The beginning of a failed release wait's line, up to the error's message.
std::string wait_failure_start(const std::wstring& target, int code, const char* kind) {
  return "Something failed when waiting for lock to release on " + harness::utf8(target) +
         ": Os { code: " + std::to_string(code) + ", kind: " + kind + ", message: \"";
}

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Writes each staged file and its target ("old " and "new " + final name).
void stage(const InstallDir& install, const std::vector<std::wstring>& targets) {
  for (const std::wstring& t : targets) {
    const std::size_t cut = t.find_last_of(L'\\');
    const std::wstring dir = cut == std::wstring::npos ? L"" : t.substr(0, cut + 1);
    const std::wstring name = cut == std::wstring::npos ? t : t.substr(cut + 1);
    const std::string what = harness::utf8(t) + "\n" + harness::non_ascii_name_problem(t);
    ASSERT_TRUE(install.write(t, "old " + harness::utf8(name))) << what;
    ASSERT_TRUE(install.write(dir + L"_new_" + name, "new " + harness::utf8(name))) << what;
  }
}

void expect_replaced(const InstallDir& install, const std::wstring& target) {
  const std::size_t cut = target.find_last_of(L'\\');
  const std::wstring dir = cut == std::wstring::npos ? L"" : target.substr(0, cut + 1);
  const std::wstring name = cut == std::wstring::npos ? target : target.substr(cut + 1);
  EXPECT_EQ(install.read(target), "new " + harness::utf8(name)) << harness::utf8(target);
  EXPECT_FALSE(install.has(dir + L"_new_" + name)) << harness::utf8(target);
}

void expect_untouched(const InstallDir& install, const std::wstring& target) {
  const std::size_t cut = target.find_last_of(L'\\');
  const std::wstring dir = cut == std::wstring::npos ? L"" : target.substr(0, cut + 1);
  const std::wstring name = cut == std::wstring::npos ? target : target.substr(cut + 1);
  EXPECT_EQ(install.read(target), "old " + harness::utf8(name)) << harness::utf8(target);
  EXPECT_EQ(install.read(dir + L"_new_" + name), "new " + harness::utf8(name)) << harness::utf8(target);
}

// ---------------------------------------------------------------------------
// Collecting and replacing.

TEST(StagedFiles, ReplacedInWalkOrderAtEveryLevel) {
  InstallDir install(with_standin());
  ASSERT_TRUE(install.ok());
  const std::vector<std::wstring> targets = {
      L"readme.txt",          L"core.dll",          L"bin\\core.dll",
      L"bin\\plugins\\p.dll", L"data\\deep\\x.bin", L"donn\u00e9es\\\u00e9t\u00e9.txt",
      L"z\\last.txt",
  };
  ASSERT_NO_FATAL_FAILURE(stage(install, targets));
  // A staged file in a subdirectory replaces its neighbour, not the file of
  // the same name higher up: the top core.dll gets its own new version.
  ASSERT_TRUE(install.mkdir(L"empty"));
  ASSERT_TRUE(install.write(L"bin\\plugins\\unstaged.dll", "kept"));
  std::vector<std::wstring> order;
  staged_in_walk_order(install.dir(), order);
  ASSERT_EQ(order.size(), targets.size());

  const RunResult r = run_updater(install);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out, replacing_lines(order) + kLaunched);
  EXPECT_EQ(r.err, "");
  for (const std::wstring& t : targets) expect_replaced(install, t);
  EXPECT_EQ(install.read(L"bin\\plugins\\unstaged.dll"), "kept");
}

// Only names that begin with exactly "_new_" are staged; a directory whose
// name merely resembles the prefix is an ordinary directory and is entered.
TEST(StagedFiles, OnlyTheExactPrefixCounts) {
  InstallDir install(with_standin());
  ASSERT_TRUE(install.ok());
  const std::vector<std::pair<std::wstring, std::string>> bystanders = {
      {L"_NEW_x", "upper case"},   {L"_New_y", "mixed case"},           {L"a_new_x", "something in front"},
      {L"_new", "too short"},      {L"new_x", "no leading underscore"}, {L"x", "would be a target"},
      {L"y", "would be a target"}, {L"_NEW_dir\\y", "old y"},
  };
  for (const auto& [name, content] : bystanders) ASSERT_TRUE(install.write(name, content));
  ASSERT_TRUE(install.write(L"_NEW_dir\\_new_y", "new y"));

  const RunResult r = run_updater(install);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out, replacing(install.path(L"_NEW_dir\\_new_y"), install.path(L"_NEW_dir\\y")) + kLaunched);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(install.read(L"_NEW_dir\\y"), "new y");
  for (const auto& [name, content] : bystanders) {
    if (name != L"_NEW_dir\\y") {
      EXPECT_EQ(install.read(name), content) << harness::utf8(name);
    }
  }
}

// The run stops at the first target that cannot be waited for: what was
// replaced before stays replaced, the rest stays staged, nothing is started.
TEST(StagedFiles, FailureAtTheSecondOfThreeKeepsTheFirst) {
  InstallDir install(with_standin());
  ASSERT_TRUE(install.ok());
  ASSERT_NO_FATAL_FAILURE((stage(install, {L"one.txt", L"two.txt", L"three.txt"})));
  std::vector<std::wstring> order;
  staged_in_walk_order(install.dir(), order);
  ASSERT_EQ(order.size(), 3u);
  const std::wstring missing = target_of(order[1]);
  ASSERT_TRUE(DeleteFileW(missing.c_str()));
  std::vector<std::wstring> order_now;
  staged_in_walk_order(install.dir(), order_now);
  ASSERT_EQ(order_now, order) << "the listing order changed when a target went";

  const RunResult r = run_updater(install);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.err, "");
  const std::string announced = replacing(order[0], target_of(order[0])) + replacing(order[1], missing);
  EXPECT_TRUE(starts_with(r.out, announced + wait_failure_start(missing, 2, "NotFound"))) << r.out;
  EXPECT_TRUE(ends_with(r.out, "\" }\n")) << r.out;
  EXPECT_EQ(r.out.find(kLaunched), std::string::npos) << r.out;

  const std::wstring first = target_of(order[0]).substr(install.dir().size() + 1);
  const std::wstring third = target_of(order[2]).substr(install.dir().size() + 1);
  expect_replaced(install, first);
  expect_untouched(install, third);
  EXPECT_TRUE(harness::exists(order[1]));
  EXPECT_FALSE(harness::exists(missing));
}

// ---------------------------------------------------------------------------
// The release wait.

// The target is held open without write sharing for a while: the updater
// announces it once, waits, and renames only after the release.
TEST(StagedFiles, WaitsUntilTheTargetIsReleased) {
  InstallDir install(with_standin());
  ASSERT_TRUE(install.ok());
  ASSERT_NO_FATAL_FAILURE((stage(install, {L"lib\\engine.dll"})));
  const std::wstring staged = install.path(L"lib\\_new_engine.dll");
  harness::HeldFile held(install.path(L"lib\\engine.dll"), FILE_SHARE_READ);
  ASSERT_TRUE(held.ok()) << held.error();

  constexpr milliseconds kHold(500);
  std::atomic<bool> released{false};
  steady_clock::time_point released_at;
  steady_clock::time_point renamed_at;
  std::atomic<bool> stop{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(kHold);
    released_at = steady_clock::now();
    released = true;
    held.release();
  });
  std::thread watcher([&] {
    while (!stop && harness::exists(staged)) Sleep(2);
    renamed_at = steady_clock::now();
  });
  const auto started = steady_clock::now();
  const RunResult r = run_updater(install);
  stop = true;
  releaser.join();
  watcher.join();

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out, replacing(staged, install.path(L"lib\\engine.dll")) + kLaunched);
  EXPECT_EQ(r.err, "");
  expect_replaced(install, L"lib\\engine.dll");
  ASSERT_TRUE(released);
  EXPECT_GE(renamed_at, released_at) << "renamed while the target was still held";
  EXPECT_LT(renamed_at - released_at, std::chrono::seconds(5));
  EXPECT_GE(steady_clock::now() - started, kHold);
}

struct WaitFailureCase {
  const char* name;
  std::vector<std::wstring> dirs;                           // made first
  std::vector<std::pair<std::wstring, std::string>> files;  // then these
  std::wstring staged;                                      // the one staged entry
  std::wstring target;                                      // what it would replace
  int code;
  const char* kind;
};

// A target that cannot be opened for writing for any reason but a sharing
// violation ends the run with status 1 and a line on standard output.
TEST(StagedFiles, ReleaseWaitFailures) {
  const std::vector<WaitFailureCase> cases = {
      {"target does not exist (a file new in this version)",
       {},
       {{L"_new_fresh.txt", "new"}},
       L"_new_fresh.txt",
       L"fresh.txt",
       2,
       "NotFound"},
      {"staged directory without a target, not entered",
       {L"_new_plugins"},
       {{L"_new_plugins\\_new_inner.txt", "new"}, {L"_new_plugins\\inner.txt", "old"}},
       L"_new_plugins",
       L"plugins",
       2,
       "NotFound"},
      {"staged directory over a directory",
       {L"_new_plugins", L"plugins"},
       {{L"plugins\\a.dll", "old"}},
       L"_new_plugins",
       L"plugins",
       5,
       "PermissionDenied"},
      {"a file named exactly _new_ has the directory as its target",
       {},
       {{L"_new_", "new"}},
       L"_new_",
       L"",
       5,
       "PermissionDenied"},
      {"the same in a subdirectory",
       {L"sub"},
       {{L"sub\\_new_", "new"}},
       L"sub\\_new_",
       L"sub\\",
       5,
       "PermissionDenied"},
  };
  for (const WaitFailureCase& c : cases) {
    InstallDir install(with_standin());
    ASSERT_TRUE(install.ok()) << c.name;
    for (const std::wstring& d : c.dirs) ASSERT_TRUE(install.mkdir(d)) << c.name;
    for (const auto& [name, content] : c.files) ASSERT_TRUE(install.write(name, content)) << c.name;
    const std::wstring target = c.target.empty() ? install.dir() + L"\\" : install.path(c.target);

    const RunResult r = run_updater(install);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 1u) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    const std::string start = replacing(install.path(c.staged), target) + wait_failure_start(target, c.code, c.kind);
    EXPECT_TRUE(starts_with(r.out, start)) << c.name << ":\n" << r.out;
    EXPECT_TRUE(ends_with(r.out, "\" }\n")) << c.name << ":\n" << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << c.name << ":\n" << r.out;
    EXPECT_TRUE(install.has(c.staged)) << c.name;
    for (const auto& [name, content] : c.files) EXPECT_EQ(install.read(name), content) << c.name;
  }
}

// A staged version of the updater itself: its target stays in use for as
// long as the updater runs, so waiting would never end. The run ends at once
// with status 1 instead.
TEST(StagedFiles, OwnExecutableIsNotWaitedFor) {
  InstallDir install(with_standin());
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.write(L"_new_update.exe", "a newer updater"));
  harness::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  const RunResult r = harness::run(install.updater(), L"update.exe mirn.exe", options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(r.elapsed, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.err, "");
  const std::wstring target = install.updater();
  const std::string start = replacing(install.path(L"_new_update.exe"), target) +
                            "Something failed when waiting for lock to release on " + harness::utf8(target) +
                            ": Error { kind: ResourceBusy, message: \"";
  EXPECT_TRUE(starts_with(r.out, start)) << r.out;
  EXPECT_TRUE(ends_with(r.out, "\" }\n")) << r.out;
  EXPECT_EQ(install.read(L"_new_update.exe"), "a newer updater");
}

// ---------------------------------------------------------------------------
// Directory links.

// A link to a directory elsewhere is entered, and the staged files in it are
// named through the link.
TEST(StagedFiles, DirectoryLinkIsWalkedThroughItsOwnPath) {
  InstallDir outside(plain_directory());
  InstallDir install(with_standin());
  ASSERT_TRUE(outside.ok());
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(outside.write(L"shared.dat", "old shared.dat"));
  ASSERT_TRUE(outside.write(L"_new_shared.dat", "new shared.dat"));
  if (!harness::make_dir_link(install.path(L"linked"), outside.dir())) GTEST_SKIP() << "cannot make links here";

  const RunResult r = run_updater(install);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out,
            replacing(install.path(L"linked\\_new_shared.dat"), install.path(L"linked\\shared.dat")) + kLaunched);
  EXPECT_EQ(r.err, "");
  expect_replaced(outside, L"shared.dat");
}

// Links back to a directory that is being walked do not make the walk go
// round for ever; every staged file is still replaced once.
TEST(StagedFiles, LinkCycleEnds) {
  InstallDir install(with_standin());
  ASSERT_TRUE(install.ok());
  ASSERT_NO_FATAL_FAILURE((stage(install, {L"top.txt", L"a\\inner.txt", L"a\\b\\deep.txt"})));
  std::vector<std::wstring> order;
  staged_in_walk_order(install.dir(), order);
  if (!harness::make_dir_link(install.path(L"a\\b\\to_root"), install.dir()) ||
      !harness::make_dir_link(install.path(L"a\\self"), install.path(L"a"))) {
    GTEST_SKIP() << "cannot make links here";
  }
  harness::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  const RunResult r = harness::run(install.updater(), L"update.exe mirn.exe", options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out, replacing_lines(order) + kLaunched);
  EXPECT_EQ(r.err, "");
  for (const std::wstring t : {L"top.txt", L"a\\inner.txt", L"a\\b\\deep.txt"}) expect_replaced(install, t);
}

// A directory reached both directly and through a link is walked twice: its
// staged file is renamed the first time, and the second rename, of a staged
// file that is gone, is a fatal stop.
TEST(StagedFiles, FileReachedTwiceStopsAtTheSecondRename) {
  InstallDir install(with_standin());
  ASSERT_TRUE(install.ok());
  ASSERT_NO_FATAL_FAILURE((stage(install, {L"sub\\f.txt"})));
  if (!harness::make_dir_link(install.path(L"again"), install.path(L"sub"))) GTEST_SKIP() << "cannot make links here";
  std::vector<std::wstring> ways;
  for (const std::wstring& name : harness::listing_order(install.dir())) {
    if (name == L"sub" || name == L"again") ways.push_back(name);
  }
  ASSERT_EQ(ways.size(), 2u);

  const RunResult r = run_updater(install);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 101u);
  std::string expected;
  for (const std::wstring& way : ways) {
    expected += replacing(install.path(way + L"\\_new_f.txt"), install.path(way + L"\\f.txt"));
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.err.find("Failed to rename"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("code: 2, kind: NotFound"), std::string::npos) << r.err;
  EXPECT_EQ(install.read(L"sub\\f.txt"), "new f.txt");
}

}  // namespace
