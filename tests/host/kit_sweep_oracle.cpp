#include "tests/host/kit_sweep_oracle.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "client/platform/platform.h"
#include "client/stage/target.h"
#include "tests/host/sweep_oracle.h"
#include "core/listing.h"
#include "core/paths.h"

namespace kit_sweep {

namespace {

using namespace win;

bool is_any(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The number after "key=" in a call's arguments ("access=0x40000000").
DWORD argument(const fake::Call& call, std::string_view key) {
  const std::string wanted = std::string(key) + "=";
  const std::size_t at = call.args.find(wanted);
  if (at == std::string::npos) return 0;
  return static_cast<DWORD>(std::stoul(call.args.substr(at + wanted.size()), nullptr, 0));
}

bool is_listing_pattern(std::u16string_view subject) { return subject.ends_with(u"\\*"); }

std::u16string_view name_of(std::u16string_view path) { return file_name(path).value_or(u""); }

bool below(std::u16string_view path, const std::u16string& directory) {
  return !directory.empty() && path.size() > directory.size() && path.starts_with(directory) &&
         path[directory.size()] == u'\\';
}

bool is_updater_name(std::u16string_view name) { return equal_ignoring_ascii_case(name, u"update.exe"); }
bool is_next_updater_name(std::u16string_view name) { return equal_ignoring_ascii_case(name, u"update.exe.next"); }

bool is_not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The kit's folder in the install directory, its pending folder, or a file
// in that.
bool is_kit_folder(std::u16string_view path) { return equal_ignoring_ascii_case(name_of(path), u"_update_kit"); }
bool is_pending_folder(std::u16string_view path) {
  const auto folder = parent_path(path);
  return folder && equal_ignoring_ascii_case(name_of(path), u"pending") && is_kit_folder(*folder);
}
bool in_pending_folder(std::u16string_view path) {
  const auto folder = parent_path(path);
  return folder && is_pending_folder(*folder);
}
bool is_pending_listing(std::u16string_view subject) {
  return is_listing_pattern(subject) && is_pending_folder(subject.substr(0, subject.size() - 2));
}
// A file that a fetch leaves in the kit's folder: the fetched manifest (or
// its temporary file) or a download.
bool is_fetch_file(std::u16string_view path) {
  const auto folder = parent_path(path);
  if (!folder) return false;
  if (is_kit_folder(*folder)) {
    return equal_ignoring_ascii_case(name_of(path), u"fetched.json") ||
           equal_ignoring_ascii_case(name_of(path), u"fetched.json.tmp");
  }
  const auto kit = parent_path(*folder);
  return kit && is_kit_folder(*kit) && equal_ignoring_ascii_case(name_of(*folder), u"downloads");
}
bool ends_with(std::u16string_view name, std::u16string_view end) {
  return name.size() >= end.size() && equal_ignoring_ascii_case(name.substr(name.size() - end.size()), end);
}

// A file of the kit's folder in the install directory.
bool is_kit_file(std::u16string_view path, std::u16string_view name) {
  const auto folder = parent_path(path);
  return folder && equal_ignoring_ascii_case(name_of(path), name) &&
         equal_ignoring_ascii_case(name_of(*folder), u"_update_kit");
}

// The watched hand-over's outcome, its temporary file, and the room taken
// for the update's end (store/reserve.h).
bool is_outcome_file(std::u16string_view path) {
  for (const std::u16string_view name : {u"outcome", u"outcome.tmp", u"outcome.reserve", u"window.reserve"}) {
    if (is_kit_file(path, name)) return true;
  }
  return false;
}

// The roles of one kit function's calls.
class StepClassifier {
 public:
  StepClassifier(Function function, std::vector<Role>& roles) : function_(function), roles_(roles) {}

  void call(std::size_t index, const fake::Call& call) {
    Role role = role_of(call);
    const bool look = role == Role::target_look_dir;
    // A look that is not below the last one begins another row.
    if (look && !looks_.empty() && !below(call.subject, looks_.back().subject)) settle_looks(role);
    if (!look && role != Role::close) settle_looks(role);
    if (look) looks_.push_back({index, call.subject, call.last_error});
    roles_[index] = role;
  }

  // The last look of a row of them is the target's, the others are of the
  // directories on its way. In the check's records, the call after the row
  // tells a new file's (its content is looked at next) from a dropped
  // one's.
  void settle_looks(Role next = Role::unknown) {
    if (looks_.empty()) return;
    const bool absent = is_not_found(looks_.back().last_error);
    if (records_) {
      const bool added = next == Role::content_look;
      for (const Look& l : looks_) roles_[l.index] = added ? Role::add_way_look : Role::drop_look;
      if (added) roles_[looks_.back().index] = absent ? Role::absent_look : Role::target_look_file;
    } else {
      roles_[looks_.back().index] = absent ? Role::absent_look : Role::target_look_file;
    }
    looks_.clear();
  }

 private:
  bool watched() const { return function_ == Function::hand_over_watched; }
  bool hands_over() const { return function_ == Function::hand_over || watched(); }
  bool checks() const { return function_ == Function::check_staged || watched(); }
  bool reads_source() const {
    return function_ == Function::stage_file || function_ == Function::stage_updater ||
           function_ == Function::stage_new_file;
  }
  bool walking() const { return !open_listings_.empty(); }

  Role probe_of(const fake::Call& call) {
    const std::u16string_view name = name_of(call.subject);
    if (install_.empty()) {
      install_ = call.subject;
      return Role::install_probe_open;
    }
    if (walking()) return Role::walk_probe;
    if (checks() && !app_probed_) {
      app_probed_ = true;
      return Role::app_probe_open;
    }
    if (has_staging_prefix(name)) return Role::entry_probe;
    if (is_next_updater_name(name)) {
      records_ = false;  // the records are looked at before update.exe.next
      return Role::next_probe_open;
    }
    if (is_updater_name(name)) return Role::updater_probe_open;
    if (equal_ignoring_ascii_case(name, u"update-stage.exe")) return Role::command_probe_open;
    return Role::unknown;
  }

  static Role read_of(Role probe) {
    switch (probe) {
      case Role::install_probe_open:
        return Role::install_probe_read;
      case Role::app_probe_open:
        return Role::app_probe_read;
      case Role::next_probe_open:
        return Role::next_probe_read;
      case Role::updater_probe_open:
        return Role::updater_probe_read;
      case Role::command_probe_open:
        return Role::command_probe_read;
      case Role::walk_probe:
      case Role::entry_probe:
        return probe;
      default:
        return Role::unknown;
    }
  }

  // Every open sets the role of the calls on its handle that follow.
  Role create_file(const fake::Call& call) {
    const DWORD access = argument(call, "access");
    // The install directory once more, for the lock's name: every function
    // asks whether a watched update runs before it changes anything; the
    // watched hand-over takes the lock for the updater it starts once the
    // log is open.
    if (access == 0 && !install_.empty() && call.subject == install_) {
      on_handle_ = log_opened_ ? Role::lock_take : Role::lock_look;
      return on_handle_;
    }
    // The kit folder's journal, asked about before anything else.
    if (is_kit_file(call.subject, u"journal")) {
      on_handle_ = Role::journal_look;
      return Role::journal_look;
    }
    // The records of new and dropped files, read; a record written.
    const std::u16string_view name = name_of(call.subject);
    if (in_pending_folder(call.subject) && access == GENERIC_READ &&
        (ends_with(name, u".add") || ends_with(name, u".remove"))) {
      on_handle_ = Role::record_read;
      return Role::record_read_open;
    }
    if (in_pending_folder(call.subject) && argument(call, "disposition") == CREATE_NEW && !is_temporary_name(name)) {
      return Role::record_create;
    }
    if (access == 0) {
      const Role probe = probe_of(call);
      on_handle_ = read_of(probe);
      return probe;
    }
    if (access == FILE_APPEND_DATA && hands_over()) {
      on_handle_ = Role::log_look;
      log_opened_ = true;
      log_ = call.subject;
      return Role::log_open;
    }
    if (argument(call, "disposition") == CREATE_NEW) {
      if (!watched()) return Role::temporary_create;
      copying_ = true;
      return Role::copy_create;
    }
    if (access == GENERIC_WRITE && checks() && !log_opened_) {
      write_probed_.push_back(call.subject);
      return Role::target_write_probe;
    }
    if (access == GENERIC_READ && copying_) return Role::copy_fill;
    // A target that the check found the updater may write, opened to read
    // without write sharing: the updater's release wait waits at it.
    if (access == GENERIC_READ && watched() && argument(call, "share") == FILE_SHARE_READ && !log_opened_ &&
        std::find(write_probed_.begin(), write_probed_.end(), call.subject) != write_probed_.end()) {
      return Role::held_open;
    }
    if (access == GENERIC_READ && checks() && is_next_updater_name(name_of(call.subject))) {
      on_handle_ = Role::next_read;
      return Role::next_open;
    }
    if (access == GENERIC_READ && reads_source()) {
      on_handle_ = Role::source_read;
      return Role::source_open;
    }
    return Role::unknown;
  }

  // A listing of the walk, of a discard or of the ended watchers' copies.
  Role listing(const fake::Call& call, bool first) {
    if (function_ == Function::discard_staged) {
      // The pending folder is listed once more after the walk, by itself.
      const bool records = first && is_pending_listing(call.subject) && !walking();
      if (first && call.last_error == 0) open_listings_.push_back(call.subject);
      if (records) return Role::discard_pending_listing;
      return first ? Role::discard_listing : Role::discard_next;
    }
    // The copies are looked for once the check has passed and the log is open.
    if (watched() && log_opened_) return Role::stale_listing;
    // The records, after the walk (which lists the pending folder too).
    if (is_pending_listing(call.subject) && (!checks() || (walked_ && !walking()))) {
      if (first) records_ = checks();
      return first ? Role::pending_listing : Role::pending_next;
    }
    // The check lists the directory of each staged file once, after the
    // walk; the listing is read whole before it is closed.
    if (checks() && walked_ && !walking() && below(call.subject, install_)) return Role::check_listing;
    if (checks() && below(call.subject, install_)) {
      // A listing that did not open has nothing to close.
      if (first && call.last_error == 0) open_listings_.push_back(call.subject);
      walked_ = true;
      return first ? Role::walk_listing : Role::walk_next;
    }
    return Role::unknown;
  }

  // Whose full path: the install directory comes first; then the log of a
  // hand-over, the application in the check, the source once the temporary
  // file is there.
  Role full_path() {
    if (install_.empty()) return Role::install_full_path;
    if (checks() && app_probed_) return Role::app_full_path;
    if (hands_over()) return Role::log_full_path;
    if (reads_source()) return Role::source_full_path;
    return Role::unknown;
  }

  Role role_of(const fake::Call& call) {
    const std::string& name = call.name;
    if (is_any(name, {"GetCurrentProcess", "DeleteProcThreadAttributeList", "AcquireSRWLockExclusive",
                      "ReleaseSRWLockExclusive"}))
      return Role::unfailable;
    if (is_any(name, {"CloseHandle", "BCryptDestroyHash", "BCryptCloseAlgorithmProvider"})) return Role::close;
    if (name == "FindClose") {
      std::erase(open_listings_, call.subject);
      return Role::close;
    }
    if (watched() && is_outcome_file(call.subject)) return Role::outcome_begin;
    if (name == "CreateFileW") return create_file(call);
    if (is_any(name, {"GetFileInformationByHandleEx", "GetFileInformationByHandle", "NtQueryInformationFile",
                      "GetFileType"})) {
      // A stage makes the lock's name through its probe's handle of the
      // install directory, once the probe has read its attributes.
      if (on_handle_ == Role::install_probe_read && name != "GetFileInformationByHandleEx") return Role::lock_look;
      return copying_ ? Role::copy_fill : on_handle_;
    }
    if (name == "FindFirstFileW") {
      if (is_listing_pattern(call.subject)) return listing(call, true);
      if (is_kit_folder(call.subject) || is_pending_folder(call.subject)) return Role::kit_folder_look;
      if (in_pending_folder(call.subject)) return Role::content_look;
      return Role::target_look_dir;
    }
    if (name == "CreateDirectoryW") return Role::kit_folder_make;
    if (name == "OpenEventW") return Role::lock_look;
    if (name == "CreateEventW") return Role::lock_take;
    if (name == "FindNextFileW") return listing(call, false);
    if (name == "FindFirstFileExW") return listing(call, true);
    if (name == "GetFullPathNameW") return full_path();
    if (name == "ReadFile") return copying_ ? Role::copy_fill : on_handle_;
    if (name == "WriteFile") return copying_ ? Role::copy_fill : Role::temporary_write;
    if (name == "DeleteFileW") {
      if (function_ == Function::discard_staged) {
        return is_fetch_file(call.subject) ? Role::discard_fetch_delete : Role::discard_delete;
      }
      if (in_pending_folder(call.subject)) {
        const std::u16string_view file = name_of(call.subject);
        if (ends_with(file, u".add"))
          return is_not_found(call.last_error) ? Role::take_back_none : Role::take_back_found;
        if (ends_with(file, u".file")) return Role::take_back_content;
        if (!is_temporary_name(file)) return Role::record_temp_delete;
      }
      if (watched()) return copying_ ? Role::copy_delete : Role::stale_delete;
      return Role::temporary_delete;
    }
    if (name == "BCryptOpenAlgorithmProvider" || name == "BCryptCreateHash") return Role::hash_start;
    if (name == "BCryptGenRandom") return Role::random;
    if (name == "BCryptHashData") return Role::hash_add;
    if (name == "BCryptFinishHash") return Role::hash_finish;
    if (name == "FlushFileBuffers") return Role::flush;
    if (name == "MoveFileExW") return Role::stage_rename;
    if (name == "IsProcessInJob") return Role::job_query;
    if (name == "DuplicateHandle") {
      // The watcher takes over every handle but the log from the watched
      // hand-over that started the updater.
      return watched() && call.subject != u"file " + log_ ? Role::hand_off_duplicate : Role::log_duplicate;
    }
    if (name == "SetFilePointerEx" && hands_over() && log_opened_ && call.subject == log_) return Role::log_end;
    if (watched()) {
      if (name == "CreateJobObjectW" || name == "SetInformationJobObject") return Role::job_make;
      if (name == "AssignProcessToJobObject" || name == "ResumeThread") return Role::job_join;
      if (name == "TerminateProcess" || name == "WaitForSingleObject") return Role::updater_end;
    }
    if (name == "InitializeProcThreadAttributeList" || name == "UpdateProcThreadAttribute") return Role::attribute_list;
    if (name == "CreateProcessW") return Role::create_process;
    return Role::unknown;
  }

  Function function_;
  std::vector<Role>& roles_;
  std::u16string install_;                     // the subject of the function's first probe
  std::vector<std::u16string> open_listings_;  // the walk's listings not yet closed
  Role on_handle_ = Role::unknown;             // the role of calls on the last file opened
  // A look at a target: where in the log, at what, and how it ended.
  struct Look {
    std::size_t index;
    std::u16string subject;
    DWORD last_error;
  };
  std::vector<Look> looks_;  // a row of looks at a target's pieces
  bool walked_ = false;      // the check's walk has begun
  bool records_ = false;     // the check looks at the records of new and dropped files
  bool app_probed_ = false;
  bool log_opened_ = false;
  std::u16string log_;                        // the log's path as it was opened
  std::vector<std::u16string> write_probed_;  // the targets the check opened for writing
  bool copying_ = false;                      // the watcher's copy is being made
};

Expectation fails_with(DWORD code) {
  Expectation e;
  e.code = code;
  return e;
}

Expectation absorbed() { return Expectation{}; }

// The probe falls back to the parent's listing when the open is denied or
// shared away, and looks at a link itself when it cannot be followed.
bool probe_falls_back(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_CANT_ACCESS_FILE;
}

bool not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::u16string listed_directory(const fake::Call& call) {
  return call.subject.substr(0, call.subject.size() - 1);  // "dir\*" -> "dir\"
}

// What client/api/update_client.h lists for a function: codes of its own, and
// the calls whose codes it passes on ("a code of ...").
struct Documentation {
  std::vector<DWORD> codes;
  std::vector<std::string_view> calls;

  void add(const Documentation& other) {
    codes.insert(codes.end(), other.codes.begin(), other.codes.end());
    calls.insert(calls.end(), other.calls.begin(), other.calls.end());
  }
};

const std::initializer_list<std::string_view> kBcrypt = {"BCryptOpenAlgorithmProvider", "BCryptCreateHash",
                                                         "BCryptHashData", "BCryptFinishHash", "BCryptGenRandom"};

Documentation documentation(Function function) {
  // Every function.
  Documentation d{{ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_PARAMETER}, {}};
  // A function with paths: the checks of its string arguments, their full
  // paths, and the install directory, which is looked at.
  const Documentation paths{{ERROR_FILENAME_EXCED_RANGE, ERROR_NO_UNICODE_TRANSLATION, ERROR_FILE_NOT_FOUND,
                             ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY},
                            {"GetFullPathNameW", "CreateFileW", "GetFileInformationByHandleEx"}};
  const Documentation begin{{ERROR_BAD_PATHNAME, ERROR_INVALID_NAME, ERROR_DIRECTORY_NOT_SUPPORTED,
                             ERROR_REPARSE_POINT_ENCOUNTERED, ERROR_BUSY},
                            {"CreateFileW", "FindFirstFileW"}};
  const Documentation write{{}, {"WriteFile", "BCryptHashData"}};
  const Documentation commit{{ERROR_INVALID_DATA}, {"WriteFile", "FlushFileBuffers", "MoveFileExW"}};
  // The source of update_stage_file and update_stage_updater: opened and read.
  const Documentation source{{}, {"CreateFileW", "ReadFile"}};
  // The run's listings and looks at targets, then update.exe.next: looked
  // at, opened, its size and first bytes read.
  const Documentation check{{ERROR_BAD_ARGUMENTS, ERROR_BAD_PATHNAME, ERROR_NOT_SUPPORTED, ERROR_FILE_NOT_FOUND,
                             ERROR_DIRECTORY_NOT_SUPPORTED, ERROR_BUSY, ERROR_INVALID_NAME, ERROR_BAD_EXE_FORMAT,
                             // the records of new and dropped files
                             ERROR_INVALID_DATA, ERROR_FILE_EXISTS, ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS},
                            {"FindFirstFileW", "FindNextFileW", "CreateFileW", "GetFileInformationByHandleEx",
                             "GetFileInformationByHandle", "ReadFile"}};
  // The kit's folder made, a record written (its temporary file a stop
  // left deleted first), an earlier one read or a new file's taken back.
  const Documentation records{{ERROR_ACCESS_DENIED, ERROR_DIRECTORY},
                              {"CreateDirectoryW", "FindFirstFileW", "CreateFileW", "ReadFile", "WriteFile",
                               "FlushFileBuffers", "MoveFileExW", "DeleteFileW"}};
  // A hand-over's log, opened and looked at, and its job.
  const Documentation log_and_job{
      {ERROR_REPARSE_POINT_ENCOUNTERED, ERROR_BAD_FILE_TYPE, ERROR_DIRECTORY_NOT_SUPPORTED, ERROR_TOO_MANY_LINKS,
       ERROR_PROCESS_IN_JOB},
      {"CreateFileW", "GetFileType", "GetFileInformationByHandleEx", "GetFileInformationByHandle", "IsProcessInJob"}};
  // The start with the log as the one inherited handle.
  const Documentation start{
      {ERROR_FILE_NOT_FOUND},
      {"DuplicateHandle", "InitializeProcThreadAttributeList", "UpdateProcThreadAttribute", "CreateProcessW"}};
  // Every function but a stage's write and abort is refused while a
  // watched update runs.
  if (function != Function::stage_write && function != Function::stage_abort) d.codes.push_back(ERROR_BUSY);
  switch (function) {
    case Function::stage_begin:
    case Function::stage_begin_unhashed:
      d.add(paths);
      d.add(begin);
      d.calls.insert(d.calls.end(), kBcrypt);
      break;
    case Function::stage_write:
      d.add(write);
      break;
    case Function::stage_commit:
      d.add(write);
      d.add(commit);
      d.calls.insert(d.calls.end(), kBcrypt);
      break;
    case Function::stage_abort:
      break;
    case Function::stage_file:
      d.add(paths);
      d.add(begin);
      d.add(write);
      d.add(commit);
      d.add(source);
      d.calls.insert(d.calls.end(), kBcrypt);
      break;
    case Function::stage_updater:
      d.add(paths);
      d.add(write);
      d.add(commit);
      d.add(source);
      d.codes.insert(d.codes.end(), {ERROR_DIRECTORY_NOT_SUPPORTED, ERROR_BAD_EXE_FORMAT});
      d.calls.insert(d.calls.end(), kBcrypt);
      break;
    case Function::stage_new_file:
      d.add(paths);
      d.add(begin);
      d.add(write);
      d.add(commit);
      d.add(source);
      d.add(records);
      d.codes.push_back(ERROR_FILE_EXISTS);
      d.calls.insert(d.calls.end(), kBcrypt);
      break;
    case Function::stage_removal:
      d.add(paths);
      d.add(begin);
      d.add(records);
      break;
    case Function::discard_staged:
      d.add(paths);
      d.codes.push_back(ERROR_BUSY);
      d.calls.insert(d.calls.end(), {"FindFirstFileW", "FindNextFileW", "DeleteFileW"});
      break;
    case Function::check_staged:
      d.add(paths);
      d.add(check);
      break;
    case Function::hand_over:
      d.add(paths);
      d.add(log_and_job);
      d.add(start);
      // Refused while records of new and dropped files wait.
      d.codes.push_back(ERROR_NOT_SUPPORTED);
      d.calls.insert(d.calls.end(), {"FindFirstFileW", "FindNextFileW"});
      break;
    case Function::hand_over_watched:
      d.add(paths);
      d.add(check);
      d.add(log_and_job);
      d.add(start);
      // The copy: its random name, written, read back and checked.
      d.calls.insert(d.calls.end(),
                     {"BCryptGenRandom", "CreateFileW", "ReadFile", "WriteFile", "GetFileInformationByHandle"});
      // The updater started by the hand-over itself: the log's end, the
      // install lock (the kit's folder made), the updater's job, and the
      // handles handed to the watcher.
      d.codes.insert(d.codes.end(), {ERROR_BUSY, ERROR_DIRECTORY, ERROR_REPARSE_POINT_ENCOUNTERED});
      // The outcome written not-started and the room for the update's end.
      d.codes.push_back(ERROR_DISK_FULL);
      d.calls.insert(d.calls.end(), {"FlushFileBuffers", "MoveFileExW", "DeleteFileW"});
      d.calls.insert(d.calls.end(),
                     {"SetFilePointerEx", "CreateDirectoryW", "FindFirstFileW", "GetFileInformationByHandle",
                      "NtQueryInformationFile", "CreateEventW", "CreateJobObjectW", "SetInformationJobObject",
                      "AssignProcessToJobObject", "ResumeThread", "DuplicateHandle"});
      break;
  }
  return d;
}

// Where the header says that a file the kit could not delete stays: the
// temporary file of update_stage_abort, and of a commit or a new updater's
// stage that fails, which delete it "as update_stage_abort does"
// (update_stage_file commits); the copy of a watcher that did not start,
// which the next watched hand-over deletes.
bool leftover_documented(Function function, Role deleting) {
  if (deleting == Role::copy_delete) return function == Function::hand_over_watched;
  if (deleting != Role::temporary_delete) return false;
  return function == Function::stage_abort || function == Function::stage_commit || function == Function::stage_file ||
         function == Function::stage_updater || function == Function::stage_new_file;
}

}  // namespace

const char* function_name(Function function) {
  switch (function) {
    case Function::stage_begin:
      return "stage_begin";
    case Function::stage_begin_unhashed:
      return "stage_begin_unhashed";
    case Function::stage_write:
      return "stage_write";
    case Function::stage_commit:
      return "stage_commit";
    case Function::stage_abort:
      return "stage_abort";
    case Function::stage_file:
      return "stage_file";
    case Function::stage_updater:
      return "stage_updater";
    case Function::stage_new_file:
      return "stage_new_file";
    case Function::stage_removal:
      return "stage_removal";
    case Function::discard_staged:
      return "discard_staged";
    case Function::check_staged:
      return "check_staged";
    case Function::hand_over:
      return "hand_over";
    case Function::hand_over_watched:
      return "hand_over_watched";
  }
  return "?";
}

const char* role_name(Role role) {
  switch (role) {
    case Role::unfailable:
      return "cannot fail";
    case Role::close:
      return "close";
    case Role::install_full_path:
      return "install directory: full path";
    case Role::install_probe_open:
      return "install directory's probe: open";
    case Role::install_probe_read:
      return "install directory's probe: read";
    case Role::target_look_dir:
      return "target: a directory on the way";
    case Role::target_look_file:
      return "target: the file itself";
    case Role::hash_start:
      return "hash: start";
    case Role::random:
      return "random number";
    case Role::temporary_create:
      return "temporary file: create";
    case Role::source_full_path:
      return "source: full path";
    case Role::source_open:
      return "source: open";
    case Role::source_read:
      return "source: read";
    case Role::temporary_write:
      return "temporary file: write";
    case Role::hash_add:
      return "hash: add";
    case Role::flush:
      return "temporary file: flush";
    case Role::hash_finish:
      return "hash: finish";
    case Role::stage_rename:
      return "rename to the staged name";
    case Role::temporary_delete:
      return "temporary file: delete";
    case Role::discard_listing:
      return "discard: listing";
    case Role::discard_next:
      return "discard: next entry";
    case Role::discard_delete:
      return "discard: delete";
    case Role::discard_fetch_delete:
      return "discard: a fetch's file";
    case Role::discard_pending_listing:
      return "discard: the pending folder's listing";
    case Role::app_probe_open:
      return "application's probe: open";
    case Role::app_probe_read:
      return "application's probe: read";
    case Role::app_full_path:
      return "application: full path";
    case Role::walk_listing:
      return "walk: listing";
    case Role::walk_next:
      return "walk: next entry";
    case Role::check_listing:
      return "check: a staged file's directory listed";
    case Role::walk_probe:
      return "walk: probe";
    case Role::entry_probe:
      return "staged entry: probe";
    case Role::next_probe_open:
      return "new updater's probe: open";
    case Role::next_probe_read:
      return "new updater's probe: read";
    case Role::next_open:
      return "new updater: open";
    case Role::next_read:
      return "new updater: size and headers";
    case Role::updater_probe_open:
      return "updater's probe: open";
    case Role::updater_probe_read:
      return "updater's probe: read";
    case Role::command_probe_open:
      return "command's probe: open";
    case Role::command_probe_read:
      return "command's probe: read";
    case Role::job_query:
      return "job";
    case Role::log_full_path:
      return "log: full path";
    case Role::log_open:
      return "log: open";
    case Role::log_look:
      return "log: type, attributes and links";
    case Role::log_duplicate:
      return "log: inheritable duplicate";
    case Role::attribute_list:
      return "attribute list";
    case Role::create_process:
      return "process creation";
    case Role::stale_listing:
      return "ended watchers' copies: listing";
    case Role::stale_delete:
      return "ended watchers' copies: delete";
    case Role::copy_create:
      return "watcher's copy: create";
    case Role::copy_fill:
      return "watcher's copy: fill and check";
    case Role::copy_delete:
      return "watcher's copy: delete after a failed start";
    case Role::lock_look:
      return "install lock: is it held";
    case Role::lock_take:
      return "install lock: take";
    case Role::held_open:
      return "first target: hold";
    case Role::log_end:
      return "log: its end";
    case Role::job_make:
      return "updater's job: create";
    case Role::job_join:
      return "updater: join its job, go";
    case Role::hand_off_duplicate:
      return "watcher's handles: inheritable duplicate";
    case Role::updater_end:
      return "updater: end after a failure";
    case Role::target_write_probe:
      return "check: a target opened for writing";
    case Role::journal_look:
      return "journal: is one left";
    case Role::absent_look:
      return "target: not there";
    case Role::add_way_look:
      return "check: a directory on a new file's way";
    case Role::drop_look:
      return "check: a dropped file or a directory on its way";
    case Role::content_look:
      return "check: a new file's content";
    case Role::kit_folder_make:
      return "kit's folder: create";
    case Role::kit_folder_look:
      return "kit's folder: look";
    case Role::pending_listing:
      return "records: listing";
    case Role::pending_next:
      return "records: next entry";
    case Role::record_read_open:
      return "record: open to read";
    case Role::record_read:
      return "record: read";
    case Role::record_temp_delete:
      return "record: delete a temporary one left";
    case Role::record_create:
      return "record: create its temporary file";
    case Role::take_back_found:
      return "new file's record: take back";
    case Role::take_back_none:
      return "new file's record: take back (none)";
    case Role::take_back_content:
      return "new file's content: take back";
    case Role::outcome_begin:
      return "outcome: not-started, and the room for the end";
    case Role::unknown:
      return "no role";
  }
  return "?";
}

std::vector<Role> classify(const std::vector<fake::Call>& log, const std::vector<Step>& steps) {
  std::vector<Role> roles(log.size(), Role::unknown);
  for (const Step& step : steps) {
    StepClassifier classifier(step.function, roles);
    for (std::size_t i = step.begin; i < step.end && i < log.size(); ++i) classifier.call(i, log[i]);
    classifier.settle_looks();
  }
  return roles;
}

bool retried(Role role) { return role == Role::temporary_create || role == Role::copy_create; }

namespace {

bool is_log_creation(const fake::Call& call) {
  return call.name == "CreateFileW" && argument(call, "access") == FILE_APPEND_DATA &&
         argument(call, "disposition") == CREATE_NEW;
}

std::optional<Expectation> expectation(Role role, Function function, const fake::Call& call, DWORD code, bool once) {
  const bool stages = function == Function::stage_begin || function == Function::stage_begin_unhashed ||
                      function == Function::stage_file || function == Function::stage_new_file ||
                      function == Function::stage_removal;
  switch (role) {
    case Role::unfailable:
    case Role::unknown:
      return std::nullopt;
    case Role::close:
    case Role::app_full_path:  // nothing to say against the application
    case Role::walk_probe:     // the link is passed over, as the updater passes it over
    case Role::entry_probe:    // the target is looked at all the same
    case Role::check_listing:  // each name is looked up by itself then
      return absorbed();
    case Role::install_probe_open:
      return probe_falls_back(code) ? absorbed() : fails_with(code);
    case Role::app_probe_open:
      if (probe_falls_back(code)) return absorbed();
      [[fallthrough]];
    case Role::app_probe_read:
      return fails_with(ERROR_BAD_ARGUMENTS);  // the application does not exist
    case Role::updater_probe_open:
    case Role::command_probe_open:
      if (probe_falls_back(code)) return absorbed();
      [[fallthrough]];
    case Role::updater_probe_read:
    case Role::command_probe_read:
      return fails_with(ERROR_FILE_NOT_FOUND);  // there is no update.exe or update-stage.exe
    case Role::next_probe_open:
    case Role::next_probe_read:
      // Staging a new updater only asks whether a directory is in the way;
      // the rename would meet it all the same.
      if (function == Function::stage_updater) return absorbed();
      // The check: one that is not there is none to check, and the probe
      // falls back to the listing.
      if (role == Role::next_probe_open && (probe_falls_back(code) || not_found(code))) return absorbed();
      return fails_with(code);
    case Role::next_open:
      return not_found(code) ? absorbed() : fails_with(code);
    case Role::target_look_dir:
      // Staging: a directory on the way that is not there; the check: the
      // staged file has no target.
      if (not_found(code)) return fails_with(stages ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
      return fails_with(code);
    case Role::target_look_file:
      return fails_with(not_found(code) ? ERROR_FILE_NOT_FOUND : code);
    case Role::temporary_create:
    case Role::copy_create:
      // A taken name: another one, eight times.
      if (code == ERROR_FILE_EXISTS && once) return absorbed();
      return fails_with(code);
    case Role::log_open:
      // A log missing to the open is created new; one there to the
      // creation is opened again.
      if (argument(call, "disposition") == OPEN_EXISTING && code == ERROR_FILE_NOT_FOUND) return absorbed();
      if (argument(call, "disposition") == CREATE_NEW && code == ERROR_FILE_EXISTS) return absorbed();
      return fails_with(code);
    case Role::target_write_probe:
      // A target in use only makes the updater wait; any other failure
      // would stop its run, and the check names it.
      return code == ERROR_SHARING_VIOLATION ? absorbed() : fails_with(code);
    case Role::lock_look:
      // Only an event that this process may not open says that another
      // holds the lock; a name that cannot be made holds nothing.
      return call.name == "OpenEventW" && code == ERROR_ACCESS_DENIED ? fails_with(ERROR_BUSY) : absorbed();
    case Role::lock_take:
      // An event that this process may not open is another's lock.
      return fails_with(call.name == "CreateEventW" && code == ERROR_ACCESS_DENIED ? ERROR_BUSY : code);
    case Role::held_open: {
      // A target that cannot be held leaves the updater's start to the
      // watcher, as when nothing is staged.
      Expectation e;
      e.as_without_fault = false;
      e.watcher_starts_updater = true;
      return e;
    }
    case Role::updater_end:  // the job ends it all the same
      return absorbed();
    case Role::outcome_begin: {
      if (call.name != "DeleteFileW") return fails_with(code);
      if (call.last_error == 0) {
        // A room given back after a later failure: it stays.
        Expectation e;
        e.as_without_fault = false;
        e.room_may_stay = call.subject;
        return e;
      }
      // A file that is not there to delete is none (a temporary left, a room).
      return not_found(code) ? absorbed() : fails_with(code);
    }
    case Role::journal_look:
      // "Not found" is no journal; any other failure refuses, nothing done.
      return not_found(code) ? absorbed() : fails_with(code);
    case Role::create_process:
      // Windows refuses to let a process leave a job that does not allow it
      // with ERROR_ACCESS_DENIED.
      if ((argument(call, "flags") & CREATE_BREAKAWAY_FROM_JOB) != 0 && code == ERROR_ACCESS_DENIED) {
        return fails_with(ERROR_PROCESS_IN_JOB);
      }
      return fails_with(code);
    case Role::install_full_path:
    case Role::install_probe_read:
    case Role::hash_start:
    case Role::random:
    case Role::source_full_path:
    case Role::source_open:
    case Role::source_read:
    case Role::temporary_write:
    case Role::hash_add:
    case Role::flush:
    case Role::hash_finish:
    case Role::stage_rename:
    case Role::walk_next:
    case Role::next_read:
    case Role::job_query:
    case Role::log_full_path:
    case Role::log_look:
    case Role::log_duplicate:
    case Role::attribute_list:
    case Role::copy_fill:
    case Role::log_end:
    case Role::job_make:
    case Role::job_join:
    case Role::hand_off_duplicate:
      return fails_with(code);
    case Role::absent_look:
    case Role::drop_look:
    case Role::pending_listing:
    case Role::record_temp_delete:
    case Role::take_back_none:
      // Not there: as it was (a new file's place, a dropped file gone
      // already, no records, no temporary file, no new file to take back).
      return not_found(code) ? absorbed() : fails_with(code);
    case Role::add_way_look:
      return fails_with(not_found(code) ? ERROR_PATH_NOT_FOUND : code);
    case Role::content_look:
      return fails_with(not_found(code) ? ERROR_FILE_NOT_FOUND : code);
    case Role::record_read_open:
      // Staging a new file reads an earlier record of its target: none is
      // written anew; the check cannot read the records.
      if (function == Function::stage_new_file && not_found(code)) return absorbed();
      return fails_with(code);
    case Role::take_back_found:
      // The new file then seems not staged: a removal of a target that is
      // not there either.
      return fails_with(not_found(code) ? ERROR_FILE_NOT_FOUND : code);
    case Role::take_back_content: {
      // Without its record the content is never placed; it may stay.
      Expectation e;
      e.as_without_fault = false;
      e.content_may_stay = true;
      return e;
    }
    case Role::kit_folder_make:
    case Role::kit_folder_look:
    case Role::pending_next:
    case Role::record_read:
    case Role::record_create:
      return fails_with(code);
    case Role::walk_listing:
      // "Not found" is an empty directory, as the updater's walk reads it.
      return code == ERROR_FILE_NOT_FOUND ? absorbed() : fails_with(code);
    case Role::temporary_delete: {
      Expectation e;
      e.as_without_fault = false;
      e.temporary_may_stay = leftover_documented(function, role);
      return e;
    }
    case Role::discard_pending_listing: {
      // The pending folder's own listing, after the walk: one that is not
      // there holds nothing to delete.
      Expectation e;
      e.code = not_found(code) ? 0 : code;
      e.as_without_fault = false;
      e.may_stay = listed_directory(call);
      return e;
    }
    case Role::discard_listing:
    case Role::discard_next: {
      // Goes on past a directory it cannot list; "not found" is an empty one.
      Expectation e;
      e.code = role == Role::discard_listing && code == ERROR_FILE_NOT_FOUND ? 0 : code;
      e.as_without_fault = false;
      e.may_stay = listed_directory(call);
      return e;
    }
    case Role::discard_delete: {
      Expectation e;
      e.code = code;
      e.may_stay = call.subject;
      return e;
    }
    case Role::discard_fetch_delete: {
      // A fetch's file that is not there is none to delete.
      Expectation e;
      e.code = not_found(code) ? 0 : code;
      e.may_stay = call.subject;
      return e;
    }
    case Role::stale_listing:
    case Role::stale_delete: {
      Expectation e;
      e.as_without_fault = false;
      e.stale_copy_may_stay = true;
      return e;
    }
    case Role::copy_delete: {
      // The next watched hand-over deletes it with the ended watchers' copies.
      Expectation e;
      e.as_without_fault = false;
      e.copy_may_stay = leftover_documented(function, role);
      return e;
    }
  }
  return std::nullopt;
}

// The watched hand-over's install lock, or the kit's folder made for it.
bool is_lock_step(const fake::Call& call) { return call.name == "CreateDirectoryW" && is_kit_folder(call.subject); }

bool starts_updater(const fake::Call& call) {
  return call.name == "CreateProcessW" && call.last_error == 0 && is_updater_name(name_of(call.subject));
}

}  // namespace

void add_made_before(Expectation& e, Function function, const std::vector<fake::Call>& log, std::size_t index) {
  const auto before = log.begin() + static_cast<std::ptrdiff_t>(std::min(index, log.size()));
  // A log created new is not deleted again: its name may be another file's by then.
  e.created_log_may_stay = std::any_of(log.begin(), before, is_log_creation);
  if (function != Function::hand_over_watched) return;
  // The lock stays on disk, as every watcher's does; the updater that the
  // hand-over started ends before it changed anything.
  e.kit_lock_may_stay = std::any_of(log.begin(), before, is_lock_step);
  e.updater_started = std::any_of(log.begin(), before, starts_updater);
  e.outcome_may_stay = std::any_of(log.begin(), before, [](const fake::Call& c) {
    return c.name == "CreateFileW" && is_kit_file(c.subject, u"outcome.tmp");
  });
}

std::optional<Expectation> expect_failure(Role role, Function function, const std::vector<fake::Call>& log,
                                          std::size_t index, DWORD code, bool once) {
  auto e = expectation(role, function, log[index], code, once);
  if (!e) return e;
  add_made_before(*e, function, log, index);
  if (role == Role::walk_listing && function == Function::hand_over_watched && e->code == 0) {
    // A directory read as empty: when every staged file lay below it, the
    // check finds none, and with no target to hold the watcher starts the
    // updater itself.
    const std::u16string directory = listed_directory(log[index]);
    const bool staged_elsewhere = std::any_of(log.begin(), log.end(), [&](const fake::Call& c) {
      return c.name == "CreateFileW" && argument(c, "access") == 0 && has_staging_prefix(name_of(c.subject)) &&
             !c.subject.starts_with(directory);
    });
    if (!staged_elsewhere) {
      e->as_without_fault = false;
      e->watcher_starts_updater = true;
    }
  }
  return e;
}

bool documented(Function function, DWORD code, const std::string& failing, DWORD failing_code) {
  const Documentation d = documentation(function);
  if (std::find(d.codes.begin(), d.codes.end(), code) != d.codes.end()) return true;
  return code == failing_code && std::find(d.calls.begin(), d.calls.end(), failing) != d.calls.end();
}

std::vector<DWORD> codes_for(const fake::Call& call, bool extended) {
  const std::string& name = call.name;
  std::vector<DWORD> codes;
  if (is_any(name, {"ReadFile", "GetFileType", "IsProcessInJob", "InitializeProcThreadAttributeList",
                    "UpdateProcThreadAttribute", "BCryptDestroyHash", "BCryptCloseAlgorithmProvider"}) ||
      std::find(kBcrypt.begin(), kBcrypt.end(), name) != kBcrypt.end()) {
    // Calls on a handle or in memory.
    codes = {5, 6, 1117};
    if (extended) codes.insert(codes.end(), {8, 87});
  } else if (is_any(name, {"WriteFile", "FlushFileBuffers"})) {
    codes = {5, 6, 112, 1117};
    if (extended) codes.insert(codes.end(), {33, 87});
  } else {
    codes = sweep::codes_for(name, extended);
  }
  if (name == "CreateFileW" && argument(call, "disposition") == CREATE_NEW) codes.push_back(ERROR_FILE_EXISTS);
  return codes;
}

}  // namespace kit_sweep
