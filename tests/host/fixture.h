// Test fixtures over the in-memory Windows.
//
// FakeWorldTest gives every test a fresh world, with no internal-error
// handler (as in the kit) and none of the install locks' names that the
// kit made in an earlier world, and checks, after the test, that the program left
// no handle open, holds no lock and misused nothing. FakeWindowsTest adds a
// fresh state of the program's own process-wide parts (stream buffers,
// fatal-stop state), the handler that update.exe's main installs, and runs
// the whole updater.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/store/install_lock.h"
#include "client/store/kit_folder.h"
#include "tests/host/fake_windows.h"
#include "update/fatal.h"
#include "core/internal_error.h"
#include "update/run.h"
#include "update/streams.h"

// The kit folder's paths of an install directory, as a kit call makes them
// once at its start.
inline KitPaths kit_of(const Path& install_dir) { return kit_paths(install_dir).value(); }

class FakeWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_install_lock_names();
    fake::reset();
    set_internal_error_handler(nullptr);
  }

  void TearDown() override {
    EXPECT_EQ(fake::open_handle_count(), 0u) << "handles left open:\n" << fake::open_handles_text();
    EXPECT_FALSE(fake::lock_held()) << "an SRW lock is still held";
    std::string problems;
    for (const auto& p : fake::problems()) problems += p + "\n";
    EXPECT_TRUE(problems.empty()) << problems;
  }

  // Entries below `root`, in the form of fake::make_tree / fake::read_tree.
  static void make_tree(std::u16string_view root, const fake::Tree& lines) { fake::make_tree(root, lines); }
  static fake::Tree read_tree(std::u16string_view root) { return fake::read_tree(root); }
  // A watcher's command line up to what a hand-over that started the
  // updater itself hands it (" --updater ...", last).
  static std::u16string before_hand_off(const std::u16string& line) {
    return line.substr(0, line.find(u" --updater "));
  }
};

// How a run of the updater ended.
struct RunResult {
  std::uint32_t status = 0;
  std::string out;       // what reached standard output (UTF-8)
  std::string err;       // what reached standard error (UTF-8)
  bool via_crt = false;  // ended through the C runtime's exit (a fatal stop)
  bool aborted = false;  // ended as a runtime abort
};

class FakeWindowsTest : public FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    reset_streams();
    reset_fatal_state();
    set_internal_error_handler(fatal_stop);
  }

  // Runs run_update() to its end in the current world.
  static RunResult run() {
    RunResult r;
    try {
      run_update();
      ADD_FAILURE() << "run_update returned";
    } catch (const fake::ProcessExit& exit) {
      r.status = exit.status;
      r.via_crt = exit.via_crt;
      r.aborted = exit.aborted;
    }
    r.out = fake::stdout_text();
    r.err = fake::stderr_text();
    return r;
  }

  // Runs with this command line (nullopt: GetCommandLineW returns null).
  static RunResult run(std::optional<std::u16string> command_line) {
    fake::set_command_line(std::move(command_line));
    return run();
  }
};
