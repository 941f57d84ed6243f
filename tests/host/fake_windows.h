// The in-memory Windows: the second implementation of the platform layers
// (core/platform.h, update/platform.h, client/platform/platform.h), for host
// tests of the programs' logic, and the control functions with which a test
// sets the scene and reads what happened.
//
// One process-wide world holds a file system (case-insensitive, listing in
// insertion order), a handle table with share modes, the process's own
// properties (module file name, command line, environment, current
// directories, modules, message texts), three standard streams that capture
// what is written, a clock that pauses advance without real sleeping, a
// record of every child process requested, a log of every platform call and
// a list of fault rules. `fake::reset()` (and the fixture before each test)
// gives a fresh world:
//
//   volumes C: (serial 0x1234ABCD) and D: (serial 0x5678EF01); the file
//   C:\windows\system32\cmd.exe; module file name C:\App\update.exe; command
//   line "C:\App\update.exe" (quoted); current directory C:\Users\tester;
//   system directory C:\windows\system32; modules NTDLL.DLL and
//   KERNEL32.DLL; system and NTDLL message texts for the common codes;
//   stdin, stdout and stderr each a pipe capturing bytes; no environment
//   variables; no faults; an empty log.
//
// Paths given to control functions take every form the file calls accept
// (C:\a, C:/a, \\?\C:\a, \\server\share\a, \\?\UNC\server\share\a, relative
// to the current directory), and name entries case-insensitively. Control
// functions are not logged and never fault; misuse (an entry that is not
// there) throws fake::Misuse.
//
// What the fake does that a test may rely on, beyond the Windows rules:
//   - CreateFileW supports OPEN_EXISTING, CREATE_NEW and OPEN_ALWAYS (other
//     dispositions fail with 87); a non-verbatim path whose full form with its NUL is longer than
//     MAX_PATH (260) fails with 3 unless set_long_paths(true).
//   - FindFirstFileW takes a snapshot of the directory when the search starts;
//     "dir\*" on a file fails with 267 (ERROR_DIRECTORY).
//   - MoveFileExW: a replacing entry takes the replaced one's place in the
//     listing; an entry renamed to a new name moves to the end of its
//     directory's listing.
//   - An entry with a short (8.3) name (set_short_name) is found by either
//     name in a path and by a FindFirstFileW pattern without wildcards,
//     which gives the long name in cFileName and the short one in
//     cAlternateFileName; wildcards match long names only. A rename onto a
//     short name replaces that entry, and the renamed entry takes the name
//     as written.
//   - CloseHandle and FindClose close the handle even when a fault makes them
//     report failure. CloseHandle on a search handle, FindClose on any other
//     handle, and either on an unknown handle fail with 6 and close nothing.
//     CloseHandle(INVALID_HANDLE_VALUE) succeeds (it is the current-process
//     pseudo handle), as on Windows.
//   - Sleep(INFINITE), a wait on a timer that was never set, and more pauses
//     than the sleep limit throw fake::Hang instead of hanging.
//   - ExitProcess and crt_exit throw fake::ProcessExit; runtime_abort writes
//     its text to the stderr capture and throws fake::ProcessExit too.
//   - SetLastError, GetLastError and RtlNtStatusToDosError are not logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "update/platform.h"
#include "core/vocabulary.h"

namespace fake {

// ---------------------------------------------------------------------------
// How the program ends, and how a test learns of misuse.

// Thrown by ExitProcess (via_crt false), crt_exit (via_crt true) and
// runtime_abort (aborted true, status 0xC0000409). Deliberately not a
// std::exception, so that nothing in the program's path can catch it by
// accident.
struct ProcessExit {
  std::uint32_t status = 0;
  bool via_crt = false;
  bool aborted = false;
};

// The program used the platform in a way that would deadlock on Windows:
// a recursive acquire of an SRW lock.
struct Misuse : std::logic_error {
  using std::logic_error::logic_error;
};

// Misuse noticed without stopping the program, one text each: a handle
// closed twice or with the wrong call, a lock released that is not held.
// The fixture expects it to be empty after each test.
const std::vector<std::string>& problems();
void clear_problems();

// The program would wait forever (or longer than the sleep limit).
struct Hang : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A fresh world (see the top of this file).
void reset();

// ---------------------------------------------------------------------------
// The file system.

constexpr win::DWORD kSymlink = win::IO_REPARSE_TAG_SYMLINK;
constexpr win::DWORD kJunction = win::IO_REPARSE_TAG_MOUNT_POINT;
// A reparse point that is not a link (an app execution alias).
constexpr win::DWORD kAppExecLink = 0x8000001B;

// Adds a volume: "E:" or "\\server\share". Volumes are also added on demand
// when an entry is made on them.
void add_volume(std::u16string_view root, win::DWORD serial);

// Makes a directory, with any missing parents. An existing directory is kept.
void make_dir(std::u16string_view path);
// Makes (or overwrites) a file, with any missing parent directories.
void make_file(std::u16string_view path, std::string_view content = {}, bool read_only = false);
// Makes a directory link (attributes 0x410) or a file link (0x400) with the
// reparse tag, pointing at `target` (resolved when followed; it may be
// missing, which makes a broken link).
void make_dir_link(std::u16string_view path, std::u16string_view target, win::DWORD tag = kSymlink);
void make_file_link(std::u16string_view path, std::u16string_view target, win::DWORD tag = kSymlink);
// Removes an entry and everything below it.
void remove(std::u16string_view path);

// Marks on an entry (never followed through links).
void set_read_only(std::u16string_view path, bool read_only = true);
// A short (8.3) name beside the entry's own, such as u"LONGNA~1.DLL".
void set_short_name(std::u16string_view path, std::u16string_view short_name);
void set_reparse_tag(std::u16string_view path, win::DWORD tag);  // 0 removes it
void deny_listing(std::u16string_view path, bool deny = true);   // FindFirstFileW "dir\*" fails with 5
void deny_open(std::u16string_view path, bool deny = true);      // CreateFileW fails with 5
void cant_access(std::u16string_view path, bool deny = true);    // CreateFileW following links fails with 1920

// A non-verbatim path may reach 260 units (the long-path setting of Windows).
void set_long_paths(bool enabled);

bool exists(std::u16string_view path);                         // the entry itself, links not followed at the end
bool is_dir(std::u16string_view path);                         // a directory or directory link, not followed
std::optional<std::string> content(std::u16string_view path);  // a file's bytes, links followed
std::vector<std::u16string> list(std::u16string_view dir);     // names in listing order, no "." ".."
std::uint64_t file_index(std::u16string_view path);
win::DWORD volume_serial(std::u16string_view path);

// A tree as lines relative to a root: "name" a file (empty), "name=text" a
// file with content, "name\" a directory, "name->target" a directory link,
// "name~>target" a file link. Parents of a line are made as needed.
using Tree = std::vector<std::u16string>;
void make_tree(std::u16string_view root, const Tree& lines);
// Reads a tree back in the same form, depth first in listing order; links
// are shown and not entered. Files show "=text" only when not empty.
Tree read_tree(std::u16string_view root);

// ---------------------------------------------------------------------------
// Files held open by another process.

using HoldId = std::size_t;

// Holds an entry (link followed) open with this access and share mode, as
// another process would: opens and renames of ours are checked against it.
// A running program is held with share FILE_SHARE_READ (no write or delete
// sharing): opening it for writing fails with 32 and renaming over it with 5.
HoldId hold_open(std::u16string_view path, win::DWORD share = win::FILE_SHARE_READ,
                 win::DWORD access = 0x80000000 /* GENERIC_READ */);
// The hold lets `n` more of our opens fail on it with 32, then ends (so the
// next open succeeds).
void release_after_probes(HoldId id, unsigned n);
// The hold ends after `n` more pauses (Sleep calls or timer waits).
void release_after_sleeps(HoldId id, unsigned n);
void release(HoldId id);
bool is_held(HoldId id);

// ---------------------------------------------------------------------------
// Durability, stops, and volumes without hard links.
//
// Once tracked, the file system remembers what a power loss would keep,
// as a journaling file system (NTFS) does: metadata changes (a file or
// directory created, a rename, a hard link, a delete) are logged in order
// and become durable, with every change before them, at a rename with
// MOVEFILE_WRITE_THROUGH; a file's data becomes durable when
// FlushFileBuffers is called on it. A power loss keeps the durable state
// and possibly some first ones of the pending changes, in order, and each
// file then holds its last flushed data (a file never flushed is empty).
// Control functions act on the live state only.

// From now on: everything that exists now is durable.
void track_durability();
// The metadata changes made since the last write-through.
std::size_t pending_changes();
// A power loss: the file system as the durable state and the first `kept`
// pending changes left it, each file with its flushed data. Our handles and
// every hold are gone (every process has ended); tracking goes on from there.
void power_loss(std::size_t kept = 0);

// Thrown by the platform call that comes after the `calls` given to
// stop_after: the process stops there. Not a std::exception.
struct Stopped {};
// Arms a stop: `calls` more platform calls run, the next one throws
// fake::Stopped, and from then on every call fails with
// ERROR_PROCESS_ABORTED (1067) and changes nothing (the destructors that
// run while the stop unwinds do nothing a dead process would not). A stop
// that falls on a call releasing a handle (CloseHandle, FindClose, ...:
// destructors make them, and may not throw) throws nothing: the process
// is dead from there on all the same, and returns through its failures.
void stop_after(std::size_t calls);
// The stopped (or killed) process is gone: its handles are closed without
// logging and calls work again. Holds of other processes stay.
void end_process();

// A disk that fills (fake_disk_space.cpp): once `calls` more platform calls
// have run, the volume `root` holds no more than it holds then, so that
// every later call that needs room there (a file growing by WriteFile, a
// new file, directory or hard link) fails with ERROR_DISK_FULL (112) and
// changes nothing, until something is deleted. set_free_space gives a
// volume that much room from now on (none: no limit, as every volume has
// at first); free_space is its room left (none: no limit).
void fill_disk_after(std::u16string_view root, std::size_t calls);
void set_free_space(std::u16string_view root, std::optional<std::uint64_t> bytes);
std::optional<std::uint64_t> free_space(std::u16string_view root);

// The file system as it is now, with what a power loss would keep of it:
// to try several endings of one stop without running up to it again.
// Saving needs a process without handles (after end_process).
struct FileSystemState;
std::shared_ptr<const FileSystemState> save_file_system();
void restore_file_system(const FileSystemState& state);
// The tree (fake::read_tree's form) that a power loss now would leave.
Tree durable_tree(std::u16string_view root);

// The volume (created when missing) has no hard links, as FAT: CreateHardLinkW
// fails with ERROR_INVALID_FUNCTION and every rename gives the file a new
// file index.
void make_fat(std::u16string_view root);

// ---------------------------------------------------------------------------
// The process.

void set_module_file_name(std::u16string_view path);
// Replaces GetModuleFileNameW(NULL, ...) with `script` (buffer, size) ->
// result, until cleared with an empty function. The script sets the last
// error itself if it wants one (the caller has set it to 0).
void script_module_file_name(std::function<win::DWORD(char16_t*, win::DWORD)> script);
// Replaces GetFullPathNameW (for every path) with `script` (buffer, size) ->
// result in the same way, until cleared with an empty function.
void script_full_path_name(std::function<win::DWORD(char16_t*, win::DWORD)> script);
// The command line; nullopt makes GetCommandLineW return null.
void set_command_line(std::optional<std::u16string> line);
// Sets (or with nullopt removes) an environment variable.
void set_env(std::u16string_view name, std::optional<std::u16string> value);
// The current directory; also the current directory of its drive.
void set_current_directory(std::u16string_view dir);
// The current directory of another drive ("=D:"), for drive-relative paths.
void set_drive_directory(char16_t drive, std::u16string_view dir);
void set_system_directory(std::u16string_view dir);
Path current_directory();

// Modules known to GetModuleHandleW (names compared case-insensitively).
void add_module(std::u16string_view name);
void remove_module(std::u16string_view name);
win::HMODULE module_handle(std::u16string_view name);  // null when unknown

// Message texts for FormatMessageW: the system table and NTDLL's.
void set_system_message(win::DWORD code, std::u16string text);
void remove_system_message(win::DWORD code);
void set_ntdll_message(win::DWORD code, std::u16string text);
void remove_ntdll_message(win::DWORD code);

// The frames capture_stack_trace returns (default: a few plausible frames).
void set_stack_trace(std::vector<win::StackFrame> frames);
// Runs `hook` inside every capture_stack_trace call, before the frames are
// returned (an empty function removes it): a way to make something happen
// while a fatal-stop report is being written.
void on_stack_trace(std::function<void()> hook);
bool runtime_started();        // start_runtime was called
std::u16string thread_name();  // "main" after start_runtime

// ---------------------------------------------------------------------------
// Standard streams.

enum class Std { In = 0, Out = 1, Err = 2 };

enum class StreamKind {
  None,     // GetStdHandle gives a null handle
  Invalid,  // GetStdHandle gives INVALID_HANDLE_VALUE
  Closed,   // GetStdHandle gives a handle that is not open (writes fail with 6)
  Pipe,     // a pipe or file: NtWriteFile and WriteFile capture bytes
  Console,  // a console: GetConsoleMode succeeds, WriteConsoleW captures units
};

struct StreamSetup {
  StreamKind kind = StreamKind::Pipe;
  // At most this many bytes (pipe) or units (console) are taken per write;
  // 0 makes every write take nothing (and report success).
  std::optional<std::size_t> max_per_write;
  // NtWriteFile reports STATUS_PENDING (the write is done, the status block
  // filled) so that the caller must wait on the handle.
  bool pending = false;
};

struct Stream {
  StreamSetup setup;
  std::string bytes;                        // everything NtWriteFile and WriteFile took
  std::u16string units;                     // everything WriteConsoleW took
  std::vector<std::string> byte_writes;     // one element per successful NtWriteFile or WriteFile
  std::vector<std::u16string> unit_writes;  // one element per successful WriteConsoleW
};

// A fresh stream of this kind. Failures are fault rules on "NtWriteFile",
// "WriteFile" or "WriteConsoleW" with subject "stdout" / "stderr" / "stdin"; for NtWriteFile
// the rule's error is the DOS code that RtlNtStatusToDosError gives back.
void set_stream(Std which, StreamSetup setup);
const Stream& stream(Std which);
// What reached the stream as UTF-8: the bytes of a pipe, the units of a
// console (unpaired surrogates as U+FFFD).
std::string stdout_text();
std::string stderr_text();
std::string stream_text(Std which);

// ---------------------------------------------------------------------------
// Time: a clock in 100 ns ticks that starts at 0 and only pauses advance.

std::int64_t clock();
// Every pause in order, in 100 ns ticks: Sleep(ms) and completed timer waits.
const std::vector<std::int64_t>& pauses();
// More pauses than this throw fake::Hang (default 100000).
void set_sleep_limit(unsigned limit);
// Runs `hook` at every pause, before the clock advances (an empty function
// removes it): for a test that looks at the world while the program waits.
void on_pause(std::function<void()> hook);

// ---------------------------------------------------------------------------
// Child processes and the lock.

// What CreateProcessW was asked, as it was at the moment of the call.
struct ProcessRequest {
  std::optional<std::u16string> application;
  std::optional<std::u16string> command_line;
  bool inherit_handles = false;
  win::DWORD creation_flags = 0;
  win::DWORD startup_cb = 0;
  win::DWORD startup_flags = 0;
  win::HANDLE std_handles[3] = {};  // hStdInput, hStdOutput, hStdError as passed
  // What each of those handles was (fake::describe_handle): "null",
  // "stdout (duplicate) (inheritable)", "file C:\x", "unknown 0x1234" ...
  std::string std_targets[3];
  // Every inheritable handle of ours at the moment of the call, described.
  std::vector<std::string> inherited;
  Path current_directory;  // the one given, or ours
  // With EXTENDED_STARTUPINFO_PRESENT: the handles of the attribute list's
  // handle list, described.
  std::optional<std::vector<std::string>> handle_list;
  std::vector<std::u16string> environment;  // "NAME=value", in name order
  bool succeeded = false;
  win::DWORD error = 0;
  win::DWORD id = 0;  // the process's id, once started
};
const std::vector<ProcessRequest>& processes();
// Runs `hook` in every CreateProcessW that starts a process, after it is
// recorded (an empty function removes it): the started program's work, done
// before its caller goes on.
void on_process_start(std::function<void(const ProcessRequest&)> hook);

// The next numbers BCryptGenRandom gives (its bytes, most significant
// first); after them it counts up from 0x1000.
void queue_random(std::uint64_t value);

// What GetExitCodeProcess gives for every (ended) process; 0 at first.
void set_exit_code(win::DWORD code);
// The process started last (from a process-start hook: the one being
// started) runs until TerminateProcess ends it, or with `for_ms` until the
// clock has moved on that far (it then ends with set_exit_code's status): a
// wait on it pauses until it ends or the wait's time is up (a wait without
// a timeout on one that never ends is a hang), GetExitCodeProcess gives
// STILL_ACTIVE meanwhile; once terminated, the status it was given.
void keep_running(std::optional<std::uint64_t> for_ms = std::nullopt);
// Ends a process that keep_running keeps running, as if it ended by itself
// now (with set_exit_code's status).
void end_running(win::DWORD process_id);
// The started processes that have not ended yet: kept running, or started
// suspended and not let go.
std::size_t running_count();
// The job the process runs in: nullopt (at first) none; true one that lets
// a process leave it (CreateProcessW with CREATE_BREAKAWAY_FROM_JOB
// succeeds), false one that does not (that start fails with 5).
void set_job(std::optional<bool> breakaway_allowed);
// The processes (names and ids) the Restart Manager names for every file;
// nullopt (at first): rstrtmgr.dll is missing.
void set_holders(std::optional<std::vector<std::pair<std::u16string, win::DWORD>>> holders);
// A window of another process (user32.dll's calls see it until the next
// reset); AllowSetForegroundWindow, SetForegroundWindow and PostMessageW
// only log what they are asked.
void add_window(std::uintptr_t window, win::DWORD process_id);

// What the watcher's windows (client/window/progress_window.h) were told, one
// record per window opened since the last clear_views(); cancel_views(true)
// makes every window's user cancel.
struct ViewRecord {
  Path install_dir;
  std::u16string title;
  std::size_t staged = 0;
  std::vector<std::size_t> progress;
  std::vector<std::pair<std::u16string, std::u16string>> waiting;  // file, holders
  bool updater_ended = false;
  bool finished = false;
  bool done = false;
  // How it showed the end (empty when done): its headline and detail, and
  // the files its bar showed as replaced.
  std::u16string headline;
  std::u16string detail;
  std::size_t end_replaced = 0;
};
const std::vector<ViewRecord>& views();
void clear_views();
void cancel_views(bool cancel);

// The SHA-256 of the bytes, as the fake's bcrypt.dll computes it.
std::string sha256(std::string_view bytes);  // 32 bytes
// The SDDL that a file was created with (CreateFileW with a security
// descriptor), by the path the program passed; empty for none.
std::string security_of(const std::u16string& path);
// The SID of the user the process runs as (OpenProcessToken, TokenUser).
std::string user_sid();

// True while any SRW lock is held.
bool lock_held();

// ---------------------------------------------------------------------------
// Faults: data that makes a platform call fail.
//
// A rule names a call and optionally its subject: the path for file calls
// (compared after resolution, case-insensitively; for MoveFileExW either
// path), the stream name for writes ("stdout"), the variable name for
// GetEnvironmentVariableW, the module name for GetModuleHandleW, the message
// code in decimal for FormatMessageW, the kind of handle for CloseHandle
// ("file", "timer", ...). The nth matching call (1-based) fails; with
// always() every matching call from the nth on fails. A failing call returns
// its failure value (INVALID_HANDLE_VALUE, FALSE, 0, null, WAIT_FAILED, an
// NTSTATUS) and sets the last error to the rule's code. Calls that cannot
// fail (Sleep, GetCommandLineW, GetCurrentProcess, the SRW lock, the exits)
// only take the last error from a rule. CreateProcessW records the request
// even when a rule fails it.
struct Fault {
  Fault() = default;
  Fault(std::string c, win::DWORD e) : call(std::move(c)), error(e) {}

  std::string call;
  win::DWORD error = 0;
  std::optional<std::u16string> subject;  // absent: any subject
  bool substring = false;                 // subject matches as a substring of the raw text
  unsigned nth = 1;
  bool every = false;

  Fault& on(std::u16string_view s) {
    subject = std::u16string(s);
    substring = false;
    return *this;
  }
  Fault& containing(std::u16string_view s) {
    subject = std::u16string(s);
    substring = true;
    return *this;
  }
  Fault& at(unsigned n) {
    nth = n;
    return *this;
  }
  Fault& always() {
    every = true;
    return *this;
  }
};

// Adds a rule and returns it for refining: fake::fail("CreateFileW", 5).on(u"C:\\App\\a.dll");
// The reference stays valid until the next fail() or reset().
Fault& fail(std::string call, win::DWORD error);
// How many times the rules have fired, in the order they were added.
std::vector<unsigned> faults_fired();
void clear_faults();

// ---------------------------------------------------------------------------
// The call log.

struct Call {
  std::string name;        // "CreateFileW"
  std::u16string subject;  // the main argument (see Faults), as passed
  std::u16string other;    // the second path of MoveFileExW
  std::string args;        // the other arguments as text: "access=0x40000000 share=0x7 ..."
  bool faulted = false;
  // The last error the call set (0: none), as GetLastError then tells it:
  // what a failing call failed with.
  win::DWORD last_error = 0;
};
const std::vector<Call>& log();
// The log as UTF-8 lines "name subject [other] args", for failure messages.
std::string log_text();
void clear_log();
// Calls of that name; with a subject, only those on it (same matching as a
// fault rule: resolved paths, case-insensitive).
std::size_t count(std::string_view name);
std::size_t count(std::string_view name, std::u16string_view subject);
// The subjects of the calls of that name, in order.
std::vector<std::u16string> subjects(std::string_view name);

// ---------------------------------------------------------------------------
// Handles and text.

// UTF-16 to UTF-8 (unpaired surrogates as U+FFFD) and back (invalid bytes as
// U+FFFD), for failure messages and expectations.
std::string utf8(std::u16string_view text);
std::u16string utf16(std::string_view text);

// Handles the program has open, not counting the standard handles.
std::size_t open_handle_count();
// Those handles described, one per line, for failure messages.
std::string open_handles_text();
// What a handle value refers to: "null", "invalid", "stdout", "file C:\a", ...
std::string describe_handle(win::HANDLE h);

}  // namespace fake
