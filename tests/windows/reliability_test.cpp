// Reliability of the real update.exe: killed at any moment it loses no
// file and a second run finishes the job; under load from another process
// that keeps targets open it waits instead of failing; its handle count
// does not grow with the size of the tree it walks.
//
// Sizes: UPDATE_KILL_RUNS (default 20) and UPDATE_KILL_FILES (default 300)
// scale the killed-run test; UPDATE_LOAD_FILES (default 2000) the load
// tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/holder.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/staged_tree.h"

namespace {

using harness::InstallDir;
using staged_tree::check_whole;
using staged_tree::QuickInstallDir;
using staged_tree::staged_files;
using staged_tree::StagedFile;
using staged_tree::TreeTemplate;
using std::chrono::milliseconds;

int env_int(const wchar_t* name, int fallback) {
  wchar_t value[32];
  const DWORD n = GetEnvironmentVariableW(name, value, 32);
  if (n == 0 || n >= 32) return fallback;
  const int parsed = _wtoi(value);
  return parsed > 0 ? parsed : fallback;
}

const wchar_t* const kCommandLine = L"update.exe app.dat";

// Starts update.exe on the install directory with its output into NUL.
child::Process start_updater(const InstallDir& install, const harness::Handle& nul) {
  return child::start(install.updater(), kCommandLine, {nul.get(), nul.get(), nul.get()});
}

TEST(KilledRun, EveryTargetStaysWholeAndARerunFinishes) {
  const int runs = std::max(2, env_int(L"UPDATE_KILL_RUNS", 20));
  const int count = env_int(L"UPDATE_KILL_FILES", 300);
  const std::vector<StagedFile> files = staged_files(count, 50);
  const TreeTemplate tree(files);
  ASSERT_TRUE(tree.ok());
  const harness::Handle nul = child::open_for_child(L"NUL", true);
  ASSERT_TRUE(nul.valid());

  // How long a whole run takes, start-up included: the kills are spread
  // from the moment of the start to that length. The faster of two runs,
  // since the first one of a session may find nothing in the caches.
  milliseconds full = milliseconds::max();
  for (int calibration = 0; calibration < 2; ++calibration) {
    QuickInstallDir install;
    ASSERT_TRUE(tree.fill(install));
    const auto t0 = std::chrono::steady_clock::now();
    const child::Process p = start_updater(install, nul);
    ASSERT_TRUE(p.started()) << p.start_error();
    ASSERT_EQ(p.wait(milliseconds(120000)), 0u);
    full = std::min(full, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0));
    EXPECT_EQ(check_whole(install, files, "after a whole run"), count);
  }

  int mid_run = 0;  // kills that left some files replaced and some not
  int before = 0;   // kills before the first rename
  int late = 0;     // after the last rename, before the end
  int after = 0;    // the run had ended by itself
  // A second round, aimed at the middle of the run, only if the first one
  // never landed between two renames.
  for (int k = 0; k < 2 * runs && (k < runs || mid_run == 0); ++k) {
    const double at = k < runs ? static_cast<double>(k) / (runs - 1) : 0.3 + 0.4 * (k - runs) / runs;
    const auto delay = milliseconds(static_cast<long long>(at * static_cast<double>(full.count())));
    const std::string when = "kill " + std::to_string(k) + " after " + std::to_string(delay.count()) + " ms";
    SCOPED_TRACE(when);
    QuickInstallDir install;
    ASSERT_TRUE(tree.fill(install));
    const child::Process p = start_updater(install, nul);
    ASSERT_TRUE(p.started()) << p.start_error();
    Sleep(static_cast<DWORD>(delay.count()));
    const bool killed = p.kill();
    const int replaced = check_whole(install, files, when);
    if (!killed) {
      ++after;
    } else if (replaced == 0) {
      ++before;
    } else if (replaced < count) {
      ++mid_run;
    } else {
      ++late;
    }

    const harness::RunResult again = harness::run(install.updater(), kCommandLine);
    ASSERT_FALSE(again.timed_out);
    EXPECT_EQ(again.exit_code, 0u) << again.err;
    EXPECT_EQ(check_whole(install, files, when + ", then a second run"), count);
  }
  std::printf(
      "[ info     ] %d files, whole run %lld ms: %d kills before the first rename, %d between renames, "
      "%d after the last rename, %d after the end\n",
      count, static_cast<long long>(full.count()), before, mid_run, late, after);
  EXPECT_GT(mid_run, 0) << "no kill landed between two renames";
}

struct LoadCase {
  const char* name;
  const wchar_t* mode;  // file_holder.exe's MODE
  bool reopens;         // the holder opens targets again after letting them go
};

// How a loaded run went.
struct LoadOutcome {
  DWORD status = 0;
  std::string err;
};

// Runs update.exe over `files` while file_holder.exe holds every twentieth
// target (without write sharing, so the updater's write probe sees a
// sharing violation). Checks that the updater stops at the first held
// target it meets and stays there while the first hold lasts.
std::optional<LoadOutcome> run_under_load(const InstallDir& install, const std::vector<StagedFile>& files,
                                          const LoadCase& c) {
  std::vector<std::wstring> held_files;
  std::vector<std::string> held_names;
  for (std::size_t i = 0; i < files.size(); i += 20) {
    held_files.push_back(install.path(files[i].target));
    held_names.push_back(harness::utf8(held_files.back()));
  }
  const std::wstring control = install.path(L"holder-control");
  const holder::Holder hold(held_files, FILE_SHARE_READ | FILE_SHARE_DELETE, c.mode, 40, 15, control);
  if (!hold.ready()) {
    ADD_FAILURE() << "file_holder.exe did not start or never got ready";
    return std::nullopt;
  }

  const harness::Handle nul = child::open_for_child(L"NUL", true);
  const std::wstring out_file = harness::join(control, L"out.txt");
  const std::wstring err_file = harness::join(control, L"err.txt");
  const harness::Handle out = child::open_for_child(out_file, true);
  const harness::Handle err = child::open_for_child(err_file, true);
  const child::Process update = child::start(install.updater(), kCommandLine, {nul.get(), out.get(), err.get()});
  if (!update.started()) {
    ADD_FAILURE() << "update.exe did not start: " << update.start_error();
    return std::nullopt;
  }

  // Its "Replacing" line for a held target is the last line while the
  // first hold lasts: it waits there and goes no further.
  std::string waiting_on;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(60000);
  while (waiting_on.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::string text = harness::read_file(out_file).value_or("");
    for (const std::string& name : held_names) {
      if (text.find(" with " + name + "\n") != std::string::npos) waiting_on = name;
    }
    if (waiting_on.empty()) Sleep(10);
  }
  if (waiting_on.empty()) {
    ADD_FAILURE() << "the updater never reached a held target";
    return std::nullopt;
  }
  Sleep(500);
  const std::string so_far = harness::read_file(out_file).value_or("");
  EXPECT_EQ(so_far.substr(so_far.size() - waiting_on.size() - 1), waiting_on + "\n") << "went past a held target";
  EXPECT_TRUE(update.running());
  hold.go();

  const std::optional<DWORD> status = update.wait(milliseconds(180000));
  EXPECT_TRUE(hold.stop()) << "the holder did not end";
  if (!status) {
    ADD_FAILURE() << "the updater did not end";
    return std::nullopt;
  }
  return LoadOutcome{*status, harness::read_file(err_file).value_or("")};
}

// 2,000 staged files while another process holds every twentieth target.
// When the holder lets each target go for good, the updater waits for each
// one in turn and replaces everything. When it keeps opening and closing
// them, it can take a target back between the updater's successful probe
// and its rename; Wine refuses to rename over a file that is open at all,
// and the updater then stops with "Failed to rename". Nothing is lost
// either way, and a second run finishes.
TEST(LoadRun, TargetsHeldByAnotherProcessAreWaitedFor) {
  const int count = env_int(L"UPDATE_LOAD_FILES", 2000);
  const std::vector<StagedFile> files = staged_files(count, 100);
  const std::vector<LoadCase> cases = {
      {"each target let go once", L"once", false},
      {"targets opened and closed over and over", L"cycle", true},
  };
  const TreeTemplate tree(files);
  ASSERT_TRUE(tree.ok());
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    QuickInstallDir install;
    ASSERT_TRUE(tree.fill(install));
    const std::optional<LoadOutcome> outcome = run_under_load(install, files, c);
    ASSERT_TRUE(outcome.has_value());
    if (c.reopens && outcome->status == 101) {
      EXPECT_NE(outcome->err.find("Failed to rename: Os { code: 5, kind: PermissionDenied"), std::string::npos)
          << outcome->err;
      std::printf(
          "[ info     ] %s: the holder took a target back between probe and rename (expected: the run "
          "stops at it, and a second run finishes)\n",
          c.name);
    } else {
      EXPECT_EQ(outcome->status, 0u) << outcome->err;
    }
    const int replaced = check_whole(install, files, "after the loaded run");
    if (outcome->status == 0) {
      EXPECT_EQ(replaced, count);
    }

    const harness::RunResult again = harness::run(install.updater(), kCommandLine);
    EXPECT_EQ(again.exit_code, 0u) << again.err;
    EXPECT_EQ(check_whole(install, files, "after a second run"), count);
  }
}

// The handles update.exe has open while it waits for a held target, after
// walking a tree of `entries` entries.
struct HandleSample {
  std::size_t low = 0;
  std::size_t high = 0;
};

std::optional<HandleSample> handles_while_waiting(int directories, int files_per_directory) {
  QuickInstallDir install;
  EXPECT_TRUE(install.ok());
  EXPECT_TRUE(install.write(L"app.dat", "app"));
  const auto unix_dir = linux_shell::unix_path(install.dir());
  if (linux_shell::available() && unix_dir) {
    // All at once from the Linux side: far quicker than file by file.
    EXPECT_EQ(linux_shell::run("cd " + linux_shell::shell_word(*unix_dir) + " && for d in $(seq 0 " +
                               std::to_string(directories - 1) + "); do mkdir dir$d && (cd dir$d && seq -f 'f%g' 0 " +
                               std::to_string(files_per_directory - 1) + " | xargs touch); done"),
              0);
  } else {
    for (int d = 0; d < directories; ++d) {
      const std::wstring dir = L"dir" + std::to_wstring(d) + L"\\";
      for (int f = 0; f < files_per_directory; ++f) EXPECT_TRUE(install.write(dir + L"f" + std::to_wstring(f), ""));
    }
  }
  EXPECT_EQ(harness::list_dir(install.path(L"dir" + std::to_wstring(directories - 1))).size(),
            static_cast<std::size_t>(files_per_directory));
  EXPECT_TRUE(install.write(L"held.dat", "old"));
  EXPECT_TRUE(install.write(L"_new_held.dat", "new"));
  harness::HeldFile held(install.path(L"held.dat"), FILE_SHARE_READ);
  EXPECT_TRUE(held.ok());

  const std::wstring out_file = install.path(L"out.txt");
  const harness::Handle out = child::open_for_child(out_file, true);
  const harness::Handle nul = child::open_for_child(L"NUL", true);
  const child::Process update = child::start(install.updater(), kCommandLine, {nul.get(), out.get(), nul.get()});
  EXPECT_TRUE(update.started());
  if (!harness::wait_for_text(out_file, "held.dat\n", milliseconds(60000))) {
    ADD_FAILURE() << "the updater never reached the held target";
    return std::nullopt;
  }
  Sleep(200);
  HandleSample sample{SIZE_MAX, 0};
  for (int i = 0; i < 8; ++i) {
    const auto n = child::handle_count(update.id());
    if (!n) return std::nullopt;
    sample.low = std::min(sample.low, *n);
    sample.high = std::max(sample.high, *n);
    Sleep(37);
  }
  held.release();
  EXPECT_EQ(update.wait(milliseconds(30000)), 0u);
  EXPECT_EQ(install.read(L"held.dat"), "new");
  return sample;
}

// Each directory's search is closed when its listing ends and each probe at
// once, so what the walk leaves open does not depend on the tree's size.
TEST(HandleCount, StaysFlatAcrossTenThousandEntries) {
  const auto small = handles_while_waiting(2, 5);
  const auto large = handles_while_waiting(100, 100);
  if (!small || !large) {
    if (!HasFailure()) GTEST_SKIP() << "the system's handle table cannot be read here";
    return;
  }
  std::printf("[ info     ] handles while waiting: %zu-%zu after 10 entries, %zu-%zu after 10,000\n", small->low,
              small->high, large->low, large->high);
  EXPECT_GT(small->low, 0u);
  // A pause's timer may be open at the moment of a sample.
  EXPECT_LE(large->low, small->high + 1);
  EXPECT_LE(large->high, small->high + 2);
}

}  // namespace
