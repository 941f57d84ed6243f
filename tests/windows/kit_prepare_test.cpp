// A watched update prepared while the application still runs, with the
// real updater: the hand-over then only lets it go, and it installs and
// starts the new version once; nothing is installed before, even with
// every target released; while it is prepared every other call is refused
// with 170; a cancel, or the end of the process that prepared it, undoes it
// with nothing changed, nothing left running and nothing started.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using std::chrono::milliseconds;
using namespace watched;

// Every file below `dir` but the kit's folder, the log, the stand-in's
// record and the watchers' copies, with its content.
std::map<std::wstring, std::string> tree_of(const std::wstring& dir, const std::wstring& prefix = L"") {
  std::map<std::wstring, std::string> files;
  for (const std::wstring& name : harness::list_dir(harness::join(dir, prefix))) {
    const std::wstring relative = prefix.empty() ? name : prefix + L"\\" + name;
    if (relative == L"_update_kit" || relative == L"update.log" || relative == L"record" ||
        relative.starts_with(kWatcherStart)) {
      continue;
    }
    const std::wstring path = harness::join(dir, relative);
    if ((GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      files.merge(tree_of(dir, relative));
    } else {
      files[relative] = harness::read_file(path).value_or("<unreadable>");
    }
  }
  return files;
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The application that prepares its update through the kit (kit_stager.exe
// --prepare) and runs on until it is killed or the test closes its input.
class PreparingApp {
 public:
  PreparingApp(const WatchedInstall& w, bool hand_over = false) : out_(harness::join(w.temp(), L"preparer.out")) {
    const harness::ScopedEnv record(L"STANDIN_RECORD", w.record());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) return;
    input_ = harness::Handle(write);
    const harness::Handle input_end(read);
    SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
    const harness::Handle out = child::open_for_child(out_, true);
    process_ = child::start(harness::built_beside(L"kit_stager.exe"),
                            L"kit_stager.exe --prepare " + linux_shell::argument(w.install().dir()) + L" " +
                                linux_shell::argument(w.log()) + (hand_over ? L" --hand-over" : L""),
                            {input_end.get(), out.get(), out.get()});
  }

  // Whether it has said `line` within `timeout`.
  bool said(const std::string& line, milliseconds timeout = milliseconds(30000)) const {
    return harness::wait_for_text(out_, line + "\n", timeout);
  }
  std::string output() const { return harness::read_file(out_).value_or(""); }
  const child::Process& process() const { return process_; }
  // Its input ends, and with it the application.
  bool end() {
    input_ = harness::Handle();
    return process_.wait(milliseconds(30000)).has_value();
  }

 private:
  std::wstring out_;
  harness::Handle input_;
  child::Process process_;
};

class KitPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(install.write(L"data.txt", "old"));
    ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
    ASSERT_TRUE(install.mkdir(L"lib"));
    ASSERT_TRUE(install.write(L"lib\\a.dll", "old a"));
    ASSERT_TRUE(install.write(L"lib\\_new_a.dll", "new a"));
    before = tree_of(install.dir());
  }

  // The prepared update's lock is free once its watcher has ended.
  bool prepared_update_gone(milliseconds timeout = milliseconds(30000)) const {
    return wait_for_watchers(timeout) && wait_for_end_of(install.updater(), timeout);
  }

  const WatchedInstall w;
  const harness::InstallDir& install = w.install();
  std::map<std::wstring, std::string> before;
};

// Prepared by the application, let go by the hand-over of another process
// (the command): the whole new version, started once. Until the hand-over
// the updater installs nothing, although no process holds any target.
TEST_F(KitPrepareTest, PreparedThenHandedOverItInstallsAndStartsTheNewVersionOnce) {
  PreparingApp app(w);
  ASSERT_TRUE(app.process().started());
  ASSERT_TRUE(app.said("prepared 0")) << app.output();
  EXPECT_TRUE(install.has(L"_update_kit\\journal")) << "the old version is kept when the call returns";
  Sleep(1500);
  EXPECT_EQ(tree_of(install.dir()), before) << "installed before the hand-over";
  EXPECT_TRUE(lines_of(w.log()).empty()) << joined(lines_of(w.log()));

  const harness::RunResult handed = w.hand_over();
  ASSERT_EQ(handed.exit_code, 0u) << handed.err;
  ASSERT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
  ASSERT_TRUE(harness::wait_for_record(w.record()));
  Sleep(1000);  // time for a second start, if one were coming
  const std::vector<std::string> log = lines_of(w.log());
  EXPECT_EQ(count_lines(log, "mirn stand-in ran"), 1u) << joined(log);
  EXPECT_EQ(count_lines(log, "update done: the new version is installed"), 1u) << joined(log);
  EXPECT_EQ(install.read(L"data.txt"), "new");
  EXPECT_EQ(install.read(L"lib\\a.dll"), "new a");
  EXPECT_FALSE(install.has(L"_new_data.txt"));
  const harness::RunResult outcome = w.command(L"outcome " + linux_shell::argument(install.dir()));
  EXPECT_NE(outcome.out.find("\"result\":\"done\""), std::string::npos) << outcome.out;
  EXPECT_TRUE(app.end());
}

// While prepared, every call that would change what is staged, check it or
// hand over otherwise is refused with 170 (and a second prepare); the
// cancel undoes it with nothing changed and no outcome, and staging works
// again at once.
TEST_F(KitPrepareTest, PreparedEveryOtherCallIsBusyAndTheCancelChangesNothing) {
  const std::wstring dir = linux_shell::argument(install.dir());
  const std::wstring log = linux_shell::argument(w.log());
  // Prepared by the command: its caller, this test, goes on running.
  const harness::RunResult prepared = w.command(L"prepare " + dir + L" mirn.exe --log " + log);
  ASSERT_EQ(prepared.exit_code, 0u) << prepared.err;
  const std::wstring source = harness::join(w.temp(), L"source");
  ASSERT_TRUE(harness::write_file(source, "readme 2"));
  const std::wstring calls[] = {
      L"stage " + dir + L" data.txt " + linux_shell::argument(source),
      L"stage-removal " + dir + L" data.txt",
      L"discard " + dir,
      L"hand-over " + dir + L" mirn.exe",
      L"prepare " + dir + L" mirn.exe --log " + log,
  };
  for (const std::wstring& call : calls) {
    SCOPED_TRACE(harness::utf8(call));
    const harness::RunResult r = w.command(call);
    EXPECT_EQ(r.exit_code, 1u) << r.out << r.err;
    EXPECT_NE(r.err.find("(os error 170)"), std::string::npos) << r.err;
  }
  const harness::RunResult checked = w.command(L"check " + dir + L" mirn.exe");
  EXPECT_EQ(checked.exit_code, 1u) << checked.err;
  EXPECT_EQ(tree_of(install.dir()), before);

  const harness::RunResult cancelled = w.command(L"cancel-prepared " + dir);
  EXPECT_EQ(cancelled.exit_code, 0u) << cancelled.err;
  EXPECT_TRUE(prepared_update_gone()) << "a watcher or the updater still runs";
  EXPECT_EQ(tree_of(install.dir()), before);
  EXPECT_FALSE(install.has(L"_update_kit\\journal"));
  EXPECT_TRUE(harness::list_dir(install.path(L"_update_kit\\kept")).empty());
  EXPECT_FALSE(install.has(L"record")) << "the application was started";
  EXPECT_EQ(w.command(L"outcome " + dir).exit_code, 1u) << "no outcome after a cancel";
  const harness::RunResult again = w.command(L"cancel-prepared " + dir);
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_NE(again.err.find("(os error 1168)"), std::string::npos) << again.err;
  EXPECT_EQ(w.command(L"stage " + dir + L" data.txt " + linux_shell::argument(source)).exit_code, 0u);
  EXPECT_EQ(install.read(L"_new_data.txt"), "readme 2");
}

// The application that prepared its update is killed (it crashes) before
// it hands over: within moments the updater is ended, nothing is changed,
// nothing runs, the application is not started again and the outcome is
// not-started.
TEST_F(KitPrepareTest, ThePreparerKilledBeforeTheHandOverLeavesNothingChanged) {
  PreparingApp app(w);
  ASSERT_TRUE(app.process().started());
  ASSERT_TRUE(app.said("prepared 0")) << app.output();
  ASSERT_TRUE(app.process().kill());
  // "Within a second" is the watcher's own wait; the bound here is generous
  // for a loaded machine.
  EXPECT_TRUE(prepared_update_gone(milliseconds(15000))) << "a watcher or the updater still runs";
  EXPECT_EQ(tree_of(install.dir()), before);
  EXPECT_FALSE(install.has(L"_update_kit\\journal"));
  EXPECT_TRUE(harness::list_dir(install.path(L"_update_kit\\kept")).empty());
  const std::vector<std::string> log = lines_of(w.log());
  EXPECT_EQ(count_lines(log, "update not started: nothing changed"), 1u) << joined(log);
  EXPECT_EQ(count_lines(log, "mirn stand-in ran"), 0u) << joined(log);
  EXPECT_FALSE(install.has(L"record")) << "the application was started";
  const harness::RunResult outcome = w.command(L"outcome " + linux_shell::argument(install.dir()));
  EXPECT_EQ(outcome.exit_code, 0u) << outcome.err;
  EXPECT_NE(outcome.out.find("\"result\":\"not-started\""), std::string::npos) << outcome.out;
  // And the next update goes through.
  const harness::RunResult handed = w.hand_over();
  ASSERT_EQ(handed.exit_code, 0u) << handed.err;
  ASSERT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
  EXPECT_EQ(install.read(L"data.txt"), "new");
}

// A preparer that hands over and ends at once (the application exits right
// after its call) has handed over: the update goes through.
TEST_F(KitPrepareTest, APreparerThatHandsOverAndEndsAtOnceHasHandedOver) {
  PreparingApp app(w, true);
  ASSERT_TRUE(app.process().started());
  ASSERT_TRUE(app.said("handed over 0")) << app.output();
  ASSERT_TRUE(app.end());
  ASSERT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
  ASSERT_TRUE(harness::wait_for_record(w.record()));
  Sleep(1000);  // time for a second start, if one were coming
  EXPECT_EQ(install.read(L"data.txt"), "new");
  EXPECT_EQ(install.read(L"lib\\a.dll"), "new a");
  EXPECT_EQ(count_lines(lines_of(w.log()), "mirn stand-in ran"), 1u) << joined(lines_of(w.log()));
}

}  // namespace
