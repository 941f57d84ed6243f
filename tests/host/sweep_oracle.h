// The oracle of the failing-call sweep: what a run must do when one of its
// platform calls fails, derived from what that call is for in the run (its
// role) and the rules of the program, never from a recorded answer.
//
// A role is read from the call log of a run without faults: the call's name
// and arguments and the calls around it (a metadata probe before the walk
// is the main application's, an open for writing is the release wait's,
// what follows the last file or stream call is the launch). A call that fits
// no role is reported as such, so that a change of the run's calls shows up
// as a gap in the oracle instead of passing unseen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"

namespace sweep {

enum class Role {
  unfailable,         // cannot fail on Windows (GetCommandLineW, Sleep, the lock, ...)
  executable_path,    // GetModuleFileNameW at the start
  app_probe_open,     // the metadata probe of the main application: its open
  app_probe_read,     // ... and its attribute or identity reads
  walk_listing,       // FindFirstFileW of a directory being walked
  walk_next,          // FindNextFileW of a directory being walked
  walk_probe,         // a metadata probe of an entry, or of a directory of the walk's chain
  self_check,         // the release wait's test whether the target is the updater itself
  stream_query,       // GetStdHandle or GetConsoleMode before a write
  stdout_write,       // a write of standard output (NtWriteFile, MultiByteToWideChar, WriteConsoleW)
  write_probe,        // the release wait's open for writing
  pause,              // the waitable timer of a pause (Sleep is the fallback)
  rename,             // MoveFileExW
  launch_lookup,      // GetFileAttributesW of the launch's name resolution
  launch_query,       // GetFullPathNameW or GetSystemDirectoryW of the launch
  launch_std_handle,  // GetStdHandle for the child's standard handles
  launch_duplicate,   // DuplicateHandle of a standard handle
  launch_create,      // CreateProcessW
  close,              // CloseHandle or FindClose
  unknown,            // fits no role: the oracle has a gap
};

const char* role_name(Role role);

// The role of every call of the log, in order.
std::vector<Role> classify(const std::vector<fake::Call>& log);

// What a run must show when a call of this role fails with `code`.
struct Expectation {
  enum class End { status, waits_for_ever } end = End::status;
  std::uint32_t status = 0;
  // With status 0: every staged file replaced as in the run without a
  // fault; otherwise some may stay staged (an entry passed over, a
  // directory listed as empty).
  bool as_without_fault = true;
  // With status 0: whether the main application is started (the run
  // without a fault starts it).
  bool launched = true;
  // With status 1 or 101: the text that begins the line naming the
  // failing check (the report's message line for 101).
  std::string check;
  bool check_on_stdout = false;  // the release wait's line; otherwise standard error
};

// `once`: only this call fails; otherwise every later call of the same
// function on the same subject fails too. `app_missing` is the line of a
// main application that does not exist in this run's mode; `subject` the
// failing call's subject (the release wait names its target).
std::optional<Expectation> expect_failure(Role role, const fake::Call& call, win::DWORD code, bool once,
                                          const std::string& app_missing);

// The error codes that a call of this name can give on Windows, out of
// the sweep's classes: sharing violation (32), access denied (5), not
// found (2), disk full (112), invalid handle (6), a generic code (1117),
// and with `extended` a few more (3, 21, 33, 87, 1920).
std::vector<win::DWORD> codes_for(const std::string& name, bool extended);

}  // namespace sweep
