// The guide's C example (examples/gui_app.c, built as gui_app.exe) installed
// as mirn.exe beside the kit's DLL, run as its user would start it: its
// update, its start-up while an update runs, and its start after a failed
// update. Its restart after an update is the example itself, started by the
// updater or the watcher.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "client/api/update_client.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using harness::InstallDir;
using std::chrono::milliseconds;

// A watched install whose application is the example, with the DLL beside
// it, app.dat 1.0 and a downloaded 2.0 in the test's temporary directory.
struct ExampleInstall {
  watched::WatchedInstall w;
  std::wstring download;

  ExampleInstall() : download(w.temp() + L"\\app.dat") {}

  bool ok() const {
    const InstallDir& install = w.install();
    return w.ok() && CopyFileW(harness::built_beside(L"gui_app.exe").c_str(), app().c_str(), FALSE) &&
           CopyFileW(harness::built_beside(L"update_client.dll").c_str(), install.path(L"update_client.dll").c_str(),
                     TRUE) &&
           install.write(L"app.dat", "1.0") && harness::write_file(download, "2.0");
  }
  std::wstring app() const { return w.install().path(L"mirn.exe"); }

  // Starts the example with `arguments` as a user would (its current
  // directory elsewhere) and waits for it.
  harness::RunResult start(const std::wstring& arguments) const {
    harness::RunOptions options;
    options.current_directory = w.temp();
    return harness::run(app(), L"mirn.exe " + arguments, options);
  }

  // Waits until the application that the update restarted has taken the
  // outcome and ended.
  bool wait_for_restarted_app() const {
    const std::wstring taken = w.install().path(L"_update_kit\\outcome.taken");
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(60000);
    while (!harness::exists(taken)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Sleep(20);
    }
    return watched::wait_for_end_of(app(), milliseconds(60000));
  }

  DWORD take_outcome() const {
    update_outcome outcome{};
    outcome.size = sizeof outcome;
    return update_take_outcome(w.install().dir().c_str(), &outcome);
  }
};

// Answers every message box titled "Mirn" until the example has ended.
class MessageBoxAnswerer {
 public:
  MessageBoxAnswerer() : thread_(CreateThread(nullptr, 0, &MessageBoxAnswerer::answer, this, 0, nullptr)) {}
  ~MessageBoxAnswerer() {
    InterlockedExchange(&stop_, 1);
    if (thread_ != nullptr) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
  }
  MessageBoxAnswerer(const MessageBoxAnswerer&) = delete;
  MessageBoxAnswerer& operator=(const MessageBoxAnswerer&) = delete;

 private:
  static DWORD WINAPI answer(void* self) {
    auto* me = static_cast<MessageBoxAnswerer*>(self);
    while (InterlockedCompareExchange(&me->stop_, 0, 0) == 0) {
      if (HWND box = FindWindowW(L"#32770", L"Mirn")) PostMessageW(box, WM_COMMAND, IDOK, 0);
      Sleep(100);
    }
    return 0;
  }
  volatile LONG stop_ = 0;
  HANDLE thread_;
};

// Started with the new app.dat, the example stages it, hands over and
// exits; the updater installs it and starts the example again, which finds
// the update settled and takes its outcome (done: nothing to tell).
TEST(GuiExample, StagesHandsOverAndTakesTheOutcomeWhenRestarted) {
  const ExampleInstall e;
  ASSERT_TRUE(e.ok());
  const InstallDir& install = e.w.install();
  const harness::RunResult run = e.start(L"--update-from=" + e.download);
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  ASSERT_TRUE(e.w.wait_for_end()) << watched::joined(watched::lines_of(e.w.log()));
  ASSERT_TRUE(e.wait_for_restarted_app()) << watched::joined(watched::lines_of(e.w.log()));
  EXPECT_EQ(install.read(L"app.dat"), "2.0");
  EXPECT_FALSE(install.has(L"_new_app.dat"));
  EXPECT_TRUE(harness::wait_for_text(e.w.log(), "update done: the new version is installed\n", milliseconds(1000)));
  EXPECT_EQ(e.take_outcome(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

// Started by its user while a watched update waits for a file, the example
// exits at once (the update's window, where there is one, is in front),
// before the update has ended, and stages nothing of its own; the update
// then ends as it would have.
TEST(GuiExample, ExitsAtOnceWhileAnUpdateRuns) {
  const ExampleInstall e;
  ASSERT_TRUE(e.ok());
  const InstallDir& install = e.w.install();
  ASSERT_TRUE(install.write(L"_new_app.dat", "3.0"));
  {
    const harness::HeldFile reader(install.path(L"app.dat"), FILE_SHARE_READ);
    ASSERT_TRUE(reader.ok()) << reader.error();
    ASSERT_EQ(update_hand_over_watched(install.dir().c_str(), L"mirn.exe", e.w.log().c_str()), 0u);
    ASSERT_TRUE(harness::wait_for_text(e.w.log(), "Replacing ", milliseconds(30000)));
    const harness::RunResult run = e.start(L"--update-from=" + e.download);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(install.read(L"_new_app.dat"), "3.0") << "the update's staged file, not the example's";
    EXPECT_FALSE(harness::wait_for_text(e.w.log(), "updater exit status: ", milliseconds(0)));
  }
  ASSERT_TRUE(e.w.wait_for_end()) << watched::joined(watched::lines_of(e.w.log()));
  ASSERT_TRUE(e.wait_for_restarted_app());
  EXPECT_EQ(install.read(L"app.dat"), "3.0");
}

// An update whose rename fails (a reader holds app.dat with write sharing,
// so the updater finds it free and then cannot rename over it) is rolled
// back and the example started with --update-failed=101: it takes the
// outcome (telling its user), drops what is still staged and tries no new
// update in that run.
TEST(GuiExample, AfterAFailedUpdateDropsWhatIsStagedAndTriesNoNewOne) {
  const ExampleInstall e;
  ASSERT_TRUE(e.ok());
  const InstallDir& install = e.w.install();
  const MessageBoxAnswerer answerer;
  {
    const harness::HeldFile reader(install.path(L"app.dat"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.ok()) << reader.error();
    const harness::RunResult run = e.start(L"--update-from=" + e.download);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    ASSERT_TRUE(e.w.wait_for_end()) << watched::joined(watched::lines_of(e.w.log()));
  }
  ASSERT_TRUE(e.wait_for_restarted_app()) << watched::joined(watched::lines_of(e.w.log()));
  EXPECT_TRUE(harness::wait_for_text(e.w.log(), "updater exit status: 101\n", milliseconds(1000)));
  EXPECT_EQ(install.read(L"app.dat"), "1.0");
  EXPECT_FALSE(install.has(L"_new_app.dat"));
  EXPECT_EQ(e.take_outcome(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  update_outcome outcome{};
  outcome.size = sizeof outcome;
  ASSERT_EQ(update_last_outcome(install.dir().c_str(), &outcome), 0u);
  EXPECT_EQ(outcome.result, static_cast<uint32_t>(UPDATE_OUTCOME_ROLLED_BACK));
  EXPECT_EQ(outcome.status, 101u);
}

}  // namespace
