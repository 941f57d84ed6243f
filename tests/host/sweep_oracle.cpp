/*
 * Turns the call log of a run without faults into one role per call, and a role with an error code
 * into the outcome a run must show. classify goes over the log twice, first to find where the
 * launch begins, then in order with a little state carried from call to call, so the log must be
 * whole and in call order. expect_failure takes such a role with its call; codes_for picks the
 * codes to try from the call's name and the extended flag. Nothing is kept between calls of these
 * functions.
 */
#include "tests/host/sweep_oracle.h"

#include <algorithm>
#include <string_view>

#include "core/errors.h"

namespace sweep {

namespace {

using win::DWORD;

bool is_any(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The calls of the staged files' phases and of the checks before them;
// whatever follows the last of them is the launch and the exit.
bool before_launch(std::string_view name) {
  // A name that the launch uses too must stay out of this list: with GetStdHandle in it, classify
  // would put the start of the launch behind the launch's own handle queries and take them for
  // stream queries.
  return is_any(name, {"GetModuleFileNameW", "GetCommandLineW", "CreateFileW", "GetFileInformationByHandle",
                       "GetFileInformationByHandleEx", "FindFirstFileW", "FindNextFileW", "FindClose", "MoveFileExW",
                       "GetConsoleMode", "NtWriteFile", "MultiByteToWideChar", "WriteConsoleW",
                       "CreateWaitableTimerExW", "SetWaitableTimer", "WaitForSingleObject", "Sleep"});
}

bool opens_for_writing(const fake::Call& call) { return call.args.find("access=0x40000000") != std::string::npos; }

// Tells a directory being listed (a path ending in a backslash and a star) from a single path
// looked up, which classify counts as part of the probe in progress.
bool is_listing_pattern(std::u16string_view subject) { return subject.ends_with(u"\\*"); }

// Stops before the message text, so that the result is a prefix to match: code 5 with "Failed to
// rename" gives "Failed to rename: Os { code: 5, ". The cast prints a code above 0x7FFFFFFF as a
// negative number.
std::string os_check(std::string_view check, DWORD code) {
  return std::string(check) + ": Os { code: " + std::to_string(static_cast<std::int32_t>(code)) + ", ";
}

Expectation fatal(std::string check) {
  Expectation e;
  e.status = 101;
  e.check = std::move(check);
  return e;
}

// Status stays 0 in each form: finishes(false) lets some files stay staged, finishes(true, false)
// wants them replaced but no program started.
Expectation finishes(bool as_without_fault = true, bool launched = true) {
  Expectation e;
  e.as_without_fault = as_without_fault;
  e.launched = launched;
  return e;
}

}  // namespace

const char* role_name(Role role) {
  switch (role) {
    case Role::unfailable:
      return "cannot fail";
    case Role::executable_path:
      return "executable path";
    case Role::app_probe_open:
      return "main application's probe: open";
    case Role::app_probe_read:
      return "main application's probe: read";
    case Role::walk_listing:
      return "walk: listing";
    case Role::walk_next:
      return "walk: next entry";
    case Role::walk_probe:
      return "walk: probe";
    case Role::self_check:
      return "release wait: is it the updater itself";
    case Role::stream_query:
      return "stream: handle or console mode";
    case Role::stdout_write:
      return "stream: standard output write";
    case Role::write_probe:
      return "release wait: open for writing";
    case Role::pause:
      return "pause: timer";
    case Role::rename:
      return "rename";
    case Role::launch_lookup:
      return "launch: name lookup";
    case Role::launch_query:
      return "launch: path query";
    case Role::launch_std_handle:
      return "launch: standard handle";
    case Role::launch_duplicate:
      return "launch: handle duplicate";
    case Role::launch_create:
      return "launch: process creation";
    case Role::close:
      return "close";
    case Role::unknown:
      return "no role";
  }
  return "?";
}

std::vector<Role> classify(const std::vector<fake::Call>& log) {
  std::size_t launch_start = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    // Ends one past the last such call; with none in the log it stays 0 and the whole log counts
    // as launch.
    if (before_launch(log[i].name)) launch_start = i + 1;
  }
  std::vector<Role> roles;
  bool app_probed = false;
  bool waiting = false;        // between a write probe and the pause or rename after it
  Role probe = Role::unknown;  // the role of the metadata probe in progress
  std::u16string stream;       // the stream of the last handle or mode query
  for (std::size_t i = 0; i < log.size(); ++i) {
    const fake::Call& call = log[i];
    const std::string& name = call.name;
    Role role = Role::unknown;
    if (is_any(name, {"GetCommandLineW", "GetCurrentProcess", "Sleep", "AcquireSRWLockExclusive",
                      "ReleaseSRWLockExclusive", "ExitProcess"})) {
      role = Role::unfailable;
    } else if (name == "GetModuleFileNameW") {
      // The first open for reading divides these: a query before it is the start's, one after it
      // the release wait's.
      role = app_probed ? Role::self_check : Role::executable_path;
    } else if (name == "CreateFileW" && opens_for_writing(call)) {
      role = Role::write_probe;
      waiting = true;
    } else if (name == "CreateFileW") {
      if (!app_probed) {
        // The first open not for writing is the main application's. Later ones are the walk's,
        // unless a write probe came before with no timer call or rename in between.
        app_probed = true;
        probe = Role::app_probe_open;
      } else {
        probe = waiting ? Role::self_check : Role::walk_probe;
      }
      role = probe;
    } else if (name == "GetFileInformationByHandle" || name == "GetFileInformationByHandleEx") {
      // probe keeps app_probe_open after the open, so a read gets its own role while a
      // FindFirstFileW on a plain path still takes the open's.
      role = probe == Role::app_probe_open ? Role::app_probe_read : probe;
    } else if (name == "FindFirstFileW") {
      role = is_listing_pattern(call.subject) ? Role::walk_listing : probe;
    } else if (name == "FindNextFileW") {
      role = Role::walk_next;
    } else if (name == "FindClose" || name == "CloseHandle") {
      role = Role::close;
    } else if (name == "GetStdHandle") {
      stream = call.subject;
      role = i >= launch_start ? Role::launch_std_handle : Role::stream_query;
    } else if (name == "GetConsoleMode") {
      stream = call.subject;
      role = Role::stream_query;
    } else if (name == "NtWriteFile" || name == "WriteConsoleW" || name == "MultiByteToWideChar") {
      // MultiByteToWideChar works on buffers and names no stream, so it takes the one from the
      // handle or mode query before it.
      const std::u16string& target = name == "MultiByteToWideChar" ? stream : call.subject;
      // A write to another stream stays unknown, which the sweep reports as a gap.
      if (target == u"stdout") role = Role::stdout_write;
    } else if (is_any(name, {"CreateWaitableTimerExW", "SetWaitableTimer"}) ||
               (name == "WaitForSingleObject" && call.subject == u"timer")) {
      role = Role::pause;
      waiting = false;
    } else if (name == "MoveFileExW") {
      role = Role::rename;
      waiting = false;
    } else if (i >= launch_start) {
      if (name == "GetFileAttributesW") role = Role::launch_lookup;
      if (name == "GetFullPathNameW" || name == "GetSystemDirectoryW") role = Role::launch_query;
      if (name == "DuplicateHandle") role = Role::launch_duplicate;
      if (name == "CreateProcessW") role = Role::launch_create;
    }
    roles.push_back(role);
  }
  return roles;
}

std::optional<Expectation> expect_failure(Role role, const fake::Call& call, DWORD code, bool once,
                                          const std::string& app_missing) {
  switch (role) {
    case Role::unfailable:
    case Role::unknown:
      return std::nullopt;
    case Role::executable_path:
      return fatal(os_check("Could not determine current exe", code));
    case Role::app_probe_open:
      // Access denied and a sharing violation fall back to the listing of
      // the parent; a link that cannot be followed is looked at itself.
      if (code == win::ERROR_ACCESS_DENIED || code == win::ERROR_SHARING_VIOLATION ||
          code == win::ERROR_CANT_ACCESS_FILE) {
        return finishes();
      }
      [[fallthrough]];
    case Role::app_probe_read: {
      // Only a failed read gets here with this code, as the open has returned for it above. Other
      // codes, such as 2 from the open, mean a missing main application.
      if (code == win::ERROR_CANT_ACCESS_FILE) return finishes();
      Expectation e;
      e.status = 1;
      e.check = app_missing;
      return e;
    }
    case Role::walk_listing:
      // "Not found" is an empty directory; anything else stops the walk.
      if (code == win::ERROR_FILE_NOT_FOUND) return finishes(false);
      return fatal(os_check("Failed to open dir", code));
    case Role::walk_next:
      return fatal(os_check("Failed to read entry", code));
    case Role::walk_probe:
      // An entry whose probe fails is passed over; one that falls back to
      // its listing may still be entered.
      return finishes(false);
    case Role::self_check:
    case Role::stream_query:
    case Role::pause:
    case Role::close:
    case Role::launch_std_handle:
    case Role::launch_lookup:
      return finishes();
    case Role::stdout_write:
      // A handle Windows calls invalid is a missing stream: the line is dropped.
      if (code == win::ERROR_INVALID_HANDLE) return finishes();
      return fatal("failed printing to stdout: " + render_display(Error::os(code)));
    case Role::write_probe: {
      // A held target is polled again: with 32 once, a later open succeeds and the run ends on 0;
      // with 32 for ever it never ends; with 5 it ends on 1.
      if (code == win::ERROR_SHARING_VIOLATION) {
        if (once) return finishes();
        Expectation e;
        e.end = Expectation::End::waits_for_ever;
        return e;
      }
      Expectation e;
      e.status = 1;
      e.check_on_stdout = true;
      e.check = "Something failed when waiting for lock to release on " + fake::utf8(call.subject) + ": " +
                render_detailed(Error::os(code));
      return e;
    }
    case Role::rename:
      return fatal(os_check("Failed to rename", code));
    case Role::launch_query:
    case Role::launch_duplicate:
    case Role::launch_create:
      // The files are already replaced when the launch fails, so the status stays 0 and just the
      // start is missing.
      return finishes(true, false);
  }
  return std::nullopt;
}

std::vector<DWORD> codes_for(const std::string& name, bool extended) {
  // Calls on a handle know nothing of sharing or of missing files.
  const bool on_handle =
      is_any(name, {"CloseHandle", "FindClose", "GetFileInformationByHandle", "GetFileInformationByHandleEx",
                    "SetWaitableTimer", "WaitForSingleObject", "DuplicateHandle", "GetConsoleMode"});
  const bool writes = is_any(name, {"NtWriteFile", "WriteConsoleW"});
  const bool queries = is_any(name, {"GetModuleFileNameW", "GetFullPathNameW", "GetSystemDirectoryW",
                                     "MultiByteToWideChar", "CreateWaitableTimerExW", "GetStdHandle"});
  std::vector<DWORD> codes;
  if (on_handle || queries) {
    codes = {5, 6, 1117};
  } else if (writes) {
    codes = {5, 6, 112, 1117};
  } else {
    // A name in none of the three lists lands here, so a new call on a handle must be added above
    // or it is tried with codes such as 32 and 2.
    codes = {32, 5, 2, 112, 6, 1117};
  }
  if (extended) {
    for (DWORD c : {3u, 21u, 33u, 87u, 1920u}) {
      // Just the writes and the calls of the last group grow: NtWriteFile goes from 4 codes to 9,
      // MoveFileExW from 6 to 11, while CloseHandle stays at 3.
      if (!on_handle && !queries) codes.push_back(c);
    }
  }
  return codes;
}

}  // namespace sweep
