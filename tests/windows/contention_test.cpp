// The real update.exe with company: a second updater started at the same
// moment on the same tree, and another process that keeps reopening the
// targets, as a virus scanner does. Neither loses or tears a file; each
// run ends with a documented status and message, and a run after them
// finishes the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/holder.h"
#include "tests/windows/staged_tree.h"

namespace {

using staged_tree::check_whole;
using staged_tree::QuickInstallDir;
using staged_tree::staged_files;
using staged_tree::StagedFile;
using staged_tree::TreeTemplate;
using std::chrono::milliseconds;

const wchar_t* const kCommandLine = L"update.exe app.dat";

// One updater started with its output into files of its own.
struct Updater {
  std::wstring out_file;
  std::wstring err_file;
  child::Process process;
};

Updater start_updater(const QuickInstallDir& install, const std::wstring& name) {
  Updater u{install.path(L"logs\\" + name + L".out"), install.path(L"logs\\" + name + L".err"), {}};
  harness::make_dirs(install.path(L"logs"));
  const harness::Handle nul = child::open_for_child(L"NUL", false);
  const harness::Handle out = child::open_for_child(u.out_file, true);
  const harness::Handle err = child::open_for_child(u.err_file, true);
  u.process = child::start(install.updater(), kCommandLine, {nul.get(), out.get(), err.get()});
  return u;
}

// How a run ended: its status and the message of a fatal stop ("" for none).
struct Ending {
  DWORD status = 0;
  std::string stop;                    // the report's message line, up to the error's kind
  std::vector<std::string> replacing;  // the targets of its "Replacing" lines, in order
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "a torn line in\n" << text;
  return lines;
}

// Reads and checks what one updater left: whole lines, standard output
// only "Replacing" lines, standard error empty on 0 and a report that names
// the failed rename on 101.
std::optional<Ending> ending_of(const Updater& u) {
  const std::optional<DWORD> status = u.process.wait(milliseconds(180000));
  if (!status) {
    ADD_FAILURE() << "the updater did not end";
    return std::nullopt;
  }
  Ending e;
  e.status = *status;
  for (const std::string& line : lines_of(harness::read_file(u.out_file).value_or(""))) {
    EXPECT_EQ(line.rfind("Replacing ", 0), 0u) << line;
    const std::size_t with = line.rfind(" with ");
    if (with != std::string::npos) e.replacing.push_back(line.substr(with + 6));
  }
  const std::string err = harness::read_file(u.err_file).value_or("");
  const std::vector<std::string> err_lines = lines_of(err);
  if (e.status == 0) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(e.status, 101u) << err;
    EXPECT_GE(err_lines.size(), 2u) << err;
    if (err_lines.size() >= 2) {
      EXPECT_EQ(err_lines[0].rfind("thread 'main' stopped at ", 0), 0u) << err;
      EXPECT_EQ(err_lines[1].rfind("Failed to rename: Os { code: ", 0), 0u) << err;
      e.stop = err_lines[1].substr(0, err_lines[1].find(", message:"));
    }
  }
  return e;
}

std::string describe(const Ending& e) {
  const std::string lines = std::to_string(e.replacing.size()) + " \"Replacing\" lines";
  return e.status == 0 ? "0 after " + lines : std::to_string(e.status) + " after " + lines + " (" + e.stop + ")";
}

// Two updaters started together on one tree of 300 staged files. Both walk
// the same tree and rename in the same order, so the one that falls behind
// finds a staged file already gone (the rename fails with 2), or finds the
// other one's write probe open on the target (under Wine a rename over an
// open file fails with 5): it stops with status 101 "Failed to rename".
// Either way every file is old or new, and a third run finishes.
TEST(TwoUpdaters, StartedTogetherLoseNothingAndAThirdRunFinishes) {
  constexpr int kCount = 300;
  const std::vector<StagedFile> files = staged_files(kCount, 50);
  const TreeTemplate tree(files);
  ASSERT_TRUE(tree.ok());
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    QuickInstallDir install;
    ASSERT_TRUE(tree.fill(install));
    Updater a = start_updater(install, L"a");
    Updater b = start_updater(install, L"b");
    ASSERT_TRUE(a.process.started() && b.process.started());
    const std::optional<Ending> ea = ending_of(a);
    const std::optional<Ending> eb = ending_of(b);
    ASSERT_TRUE(ea && eb);
    const int replaced = check_whole(install, files, "after two updaters");
    if (ea->status == 0 && eb->status == 0) {
      EXPECT_EQ(replaced, kCount);
    }
    ++outcomes[describe(*ea) + " and " + describe(*eb)];

    const harness::RunResult third = harness::run(install.updater(), kCommandLine);
    EXPECT_EQ(third.exit_code, 0u) << third.err;
    EXPECT_EQ(check_whole(install, files, "after a third run"), kCount);
  }
  // A stop with its OS error is one of the outcomes this test expects, not
  // a failure: the line says so.
  for (const auto& [outcome, times] : outcomes) {
    std::printf(
        "[ info     ] two updaters on %d staged files, %d of 3 rounds (expected: either may stop at a file the "
        "other renamed): %s\n",
        kCount, times, outcome.c_str());
  }
}

// A holder that opens every target again and again without write sharing.
// The updater waits while a target is held; when the holder takes a target
// back between the updater's successful probe and its rename, the rename
// fails (nothing but the wait is retried) and the run stops with 101
// "Failed to rename". The files before the stop stay replaced, that one
// and those after it stay staged, and a run after the holder has gone
// finishes.
TEST(ReturningHolder, RaceLostAtARenameStopsTheRunAndNothingIsLost) {
  constexpr int kCount = 40;
  const std::vector<StagedFile> files = staged_files(kCount, 20);
  const TreeTemplate tree(files);
  ASSERT_TRUE(tree.ok());
  int stopped = 0;
  int finished = 0;
  std::string stops;  // how many files each stopped run had replaced
  for (int round = 0; round < 4 && stopped == 0; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    QuickInstallDir install;
    ASSERT_TRUE(tree.fill(install));
    std::vector<std::wstring> targets;
    for (const StagedFile& f : files) targets.push_back(install.path(f.target));
    // Held 3 ms, let go for 1 ms: most probes meet it, and a rename right
    // after a successful probe often does too.
    const holder::Holder scanner(targets, FILE_SHARE_READ | FILE_SHARE_DELETE, L"cycle", 3, 1,
                                 install.path(L"holder-control"));
    ASSERT_TRUE(scanner.ready());
    const Updater u = start_updater(install, L"u");
    ASSERT_TRUE(u.process.started());
    // While the holder keeps its first hold on every target, the updater
    // announces the first one and waits there.
    std::string out;
    for (int i = 0; i < 3000 && out.empty(); ++i, Sleep(10)) out = harness::read_file(u.out_file).value_or("");
    Sleep(300);
    out = harness::read_file(u.out_file).value_or("");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(u.process.running());
    scanner.go();
    const std::optional<Ending> e = ending_of(u);
    EXPECT_TRUE(scanner.stop()) << "the holder did not end";
    ASSERT_TRUE(e);

    std::map<std::string, bool> is_new;
    for (const StagedFile& f : files)
      is_new[harness::utf8(install.path(f.target))] = install.read(f.target) == f.new_content;
    const int replaced = check_whole(install, files, "after the run with the holder");
    if (e->status == 0) {
      ++finished;
      EXPECT_EQ(replaced, kCount);
    } else {
      ++stopped;
      EXPECT_EQ(e->stop, "Failed to rename: Os { code: 5, kind: PermissionDenied");
      // Every file announced before the stop is new; the one it stopped at
      // and every file after it are not.
      ASSERT_FALSE(e->replacing.empty());
      for (std::size_t i = 0; i + 1 < e->replacing.size(); ++i) EXPECT_TRUE(is_new[e->replacing[i]]) << e->replacing[i];
      EXPECT_FALSE(is_new[e->replacing.back()]) << e->replacing.back();
      EXPECT_EQ(replaced, static_cast<int>(e->replacing.size()) - 1);
      stops += (stops.empty() ? "" : ", ") + std::to_string(replaced);
    }

    const harness::RunResult again = harness::run(install.updater(), kCommandLine);
    EXPECT_EQ(again.exit_code, 0u) << again.err;
    EXPECT_EQ(check_whole(install, files, "after a run with the holder gone"), kCount);
  }
  std::printf(
      "[ info     ] a holder reopening %d targets: %d runs stopped at a lost race (after %s files "
      "replaced), %d finished\n",
      kCount, stopped, stops.c_str(), finished);
}

}  // namespace
