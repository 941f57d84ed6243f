// The oracle of the kit's failing-call sweep: what a kit function must give
// and leave when one of its platform calls fails, derived from what that
// call is for (its role) and from client/api/update_client.h, never from a
// recorded answer.
//
// A role is read from the call log of a run without faults: the kit
// function the call was made in, the call's name, arguments and subject,
// and the calls before it (the first full path and the first probe of a
// function are the install directory's, a probe while a listing is open is
// the walk's, a file created new is the kit's temporary file or the
// watcher's copy, a file opened for appending is the log, and a listing
// once the log is open is that of the ended watchers' copies; a target
// that the check opened for writing, opened again to read with read
// sharing only, is held for the updater to wait at; a handle other than
// the log's made inheritable is handed to the watcher). A call that
// fits no role is reported as such, so that a change of the kit's calls
// shows up as a gap in the oracle instead of passing unseen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"

namespace kit_sweep {

// The kit's functions (client/api/kit.h), as a run calls them.
enum class Function {
  stage_begin,
  stage_begin_unhashed,
  stage_write,
  stage_commit,
  stage_abort,
  stage_file,
  stage_updater,
  stage_new_file,
  stage_removal,
  discard_staged,
  check_staged,
  hand_over,
  hand_over_watched,
};

const char* function_name(Function function);

// One call of a kit function in a run: the calls [begin, end) of the log.
struct Step {
  Function function;
  std::size_t begin = 0;
  std::size_t end = 0;
  win::DWORD code = 0;
};

enum class Role {
  unfailable,               // cannot fail (GetCurrentProcess, DeleteProcThreadAttributeList, an SRW lock)
  close,                    // CloseHandle, FindClose, the end of a bcrypt.dll object
  install_full_path,        // GetFullPathNameW of the install directory
  install_probe_open,       // the install directory's probe: its open
  install_probe_read,       // ... and its attribute read
  target_look_dir,          // FindFirstFileW of a directory on the way to a target
  target_look_file,         // FindFirstFileW of the target itself
  hash_start,               // the SHA-256's algorithm and hash object
  random,                   // BCryptGenRandom for a fresh name
  temporary_create,         // the kit's temporary file, created new (another name on ERROR_FILE_EXISTS)
  source_full_path,         // GetFullPathNameW of the source of update_stage_file or update_stage_updater
  source_open,              // ... the source opened for reading
  source_read,              // ... and read
  temporary_write,          // WriteFile of the temporary file
  hash_add,                 // BCryptHashData
  flush,                    // FlushFileBuffers of the temporary file
  hash_finish,              // BCryptFinishHash
  stage_rename,             // the rename of the temporary file to its staged name
  temporary_delete,         // update_stage_abort's DeleteFileW
  discard_listing,          // FindFirstFileW of a directory being discarded
  discard_next,             // FindNextFileW of it
  discard_delete,           // DeleteFileW of a staged or temporary file or of update.exe.next
  discard_fetch_delete,     // DeleteFileW of a fetch's download or manifest in the kit's folder
  discard_pending_listing,  // FindFirstFileW of the pending folder after the walk (its records)
  app_probe_open,           // the check's probe of the application: its open
  app_probe_read,           // ... and its attribute read
  app_full_path,            // GetFullPathNameW of whether the application lies inside
  walk_listing,             // FindFirstFileW of a directory of the updater's walk
  walk_next,                // FindNextFileW of it
  check_listing,            // the check's listing of a staged file's directory, after the walk, and its next entries
  walk_probe,               // the walk's probe of a link or of a directory on its chain
  entry_probe,              // the check's probe of a staged entry (is it a directory)
  next_probe_open,          // the probe of install_dir\update.exe.next: its open
  next_probe_read,          // ... and its attribute read
  next_open,                // the check's open of update.exe.next to read its headers
  next_read,                // ... its size and its first bytes
  updater_probe_open,       // the probe of install_dir\update.exe: its open
  updater_probe_read,       // ... and its attribute read
  command_probe_open,       // the probe of install_dir\update-stage.exe: its open
  command_probe_read,       // ... and its attribute read
  job_query,                // IsProcessInJob: whether the process is started outside a job
  log_full_path,            // GetFullPathNameW of the hand-over's log
  log_open,                 // CreateFileW of the hand-over's log (as it is, or created new)
  log_look,                 // the open log's type, attributes and links
  log_duplicate,            // DuplicateHandle that makes the log inheritable
  attribute_list,           // the attribute list that names the one inherited handle
  create_process,           // CreateProcessW of the updater or the watcher
  stale_listing,            // the listing of the install directory for ended watchers' copies
  stale_delete,             // DeleteFileW of such a copy
  copy_create,              // the watcher's copy, created new (another name on ERROR_FILE_EXISTS)
  copy_fill,                // reading the command, writing the copy, checking it
  copy_delete,              // DeleteFileW of the copy once its start has failed
  lock_look,                // whether a watched update holds the install lock: its name, the event opened
  lock_take,                // the install lock taken for the updater's run: its name, the event created
  held_open,                // the open that holds the first staged file's target for the updater to wait at
  log_end,                  // SetFilePointerEx: where the log ends before the updater starts
  job_make,                 // the updater's job: created, its limits set
  job_join,                 // the updater, started suspended, added to its job and let go
  hand_off_duplicate,       // DuplicateHandle of a handle that the watcher takes over (lock, held, job, updater)
  updater_end,              // TerminateProcess and its wait: an updater ended after a later failure
  target_write_probe,       // the check's open of a target for writing, as the release wait opens it
  journal_look,             // the open of a stopped watched update's journal (none: none was stopped)
  absent_look,              // FindFirstFileW of a target that is not there (a new file's, a removal's of a new file)
  add_way_look,             // the check: FindFirstFileW of a directory on the way to a new file
  drop_look,                // the check: FindFirstFileW of a dropped file or a directory on its way
  content_look,             // the check: FindFirstFileW of a new file's content in the pending folder
  kit_folder_make,          // CreateDirectoryW of the kit's folder or its pending folder
  kit_folder_look,          // FindFirstFileW of either, when it exists: a plain directory?
  pending_listing,          // FindFirstFileW of the pending folder: are records there
  pending_next,             // FindNextFileW of it
  record_read_open,         // CreateFileW of a record, to read it
  record_read,              // ... and its reading
  record_temp_delete,       // DeleteFileW of a record's temporary file that a stop left
  record_create,            // CreateFileW of a record's temporary file, created new
  take_back_found,          // DeleteFileW of a new file's record that is there (a removal takes it back)
  take_back_none,           // DeleteFileW of a new file's record that is not there
  take_back_content,        // DeleteFileW of that new file's content
  outcome_begin,            // the watched hand-over's outcome written not-started, and the room for the update's end
  unknown,                  // fits no role: the oracle has a gap
};

const char* role_name(Role role);

// The role of every call of the log, in order; `steps` say which kit
// function made which calls.
std::vector<Role> classify(const std::vector<fake::Call>& log, const std::vector<Step>& steps);

// Whether a call of this role fails differently for ever than once: the
// kit tries another name after ERROR_FILE_EXISTS.
bool retried(Role role);

// What a run must give and leave when a call of this role fails with `code`.
struct Expectation {
  // The code of the run: the first code other than 0 that one of its kit
  // functions returns; 0 when the failure is absorbed (the run then gives
  // what it gives without the fault: 0, or the code of a run that is
  // refused).
  win::DWORD code = 0;
  // With code 0: the files end as in the run without a fault.
  bool as_without_fault = true;
  // update_discard_staged: the staged and temporary files below this
  // directory (with its `\`), or this file, may stay.
  std::optional<std::u16string> may_stay;
  // update_stage_abort could not delete its temporary file.
  bool temporary_may_stay = false;
  // A copy of an ended watcher could not be listed or deleted.
  bool stale_copy_may_stay = false;
  // The watcher's copy could not be deleted after its start failed.
  bool copy_may_stay = false;
  // The log that the hand-over created stays, empty, after a later failure.
  bool created_log_may_stay = false;
  // A new file's content taken back could not be deleted: it stays, never
  // placed, without its record.
  bool content_may_stay = false;
  // The watched hand-over took the install lock: the kit's folder and its
  // lock stay after a later failure.
  bool kit_lock_may_stay = false;
  // The watched hand-over had written its outcome (not-started): it stays
  // after a later failure, the room taken after it given back.
  bool outcome_may_stay = false;
  // A room of the update's end (store/reserve.h) that could not be given
  // back after a later failure stays, for the next clearing.
  std::optional<std::u16string> room_may_stay;
  // The watched hand-over had started the updater: a later failure has
  // ended it again.
  bool updater_started = false;
  // The watched hand-over could not hold the first target: the watcher
  // starts the updater itself, so a success starts the watcher alone and
  // takes no lock.
  bool watcher_starts_updater = false;
};

// Call `index` of the run's `log` failing with `code`. `once`: only this
// call fails; otherwise every later call of the same function on the same
// subject (for a fresh name: in the same directory with the same kind of
// name) fails too. The calls before it say what the run has made by then
// (a log it created). Nullopt for a role that cannot fail or has none.
std::optional<Expectation> expect_failure(Role role, Function function, const std::vector<fake::Call>& log,
                                          std::size_t index, win::DWORD code, bool once);

// What the calls of `log` before `index` have made by then, which a
// failure from there on leaves (a log created new, the install lock taken,
// the updater started), added to `e`.
void add_made_before(Expectation& e, Function function, const std::vector<fake::Call>& log, std::size_t index);

// Whether client/api/update_client.h documents `code` for `function` when its
// platform call `failing` failed with `failing_code`: one of the codes it
// names, or the failing code where it says "a code of" that call.
bool documented(Function function, win::DWORD code, const std::string& failing, win::DWORD failing_code);

// The error codes that a call of this name (with these arguments) can give
// on Windows, out of the updater's sweep's classes (sweep::codes_for), with
// ERROR_FILE_EXISTS for a file created new.
std::vector<win::DWORD> codes_for(const fake::Call& call, bool extended);

}  // namespace kit_sweep
