// Helpers for the tests that run the real update.exe on Windows (or Wine).
//
// A test makes a fresh install directory, puts the updater (and, when it
// wants, the stand-in main application) into it, writes the files of its
// case, runs update.exe with an exact command line and looks at the exit
// status, the two output streams and the files afterwards.
//
// The built programs are found beside windows_tests.exe (the build puts all
// three there); the environment variables UPDATE_EXE and STANDIN_EXE name
// other copies.
#pragma once

#include <windows.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

// ---------------------------------------------------------------------------
// Handles and text.

// Owns one kernel handle (null and INVALID_HANDLE_VALUE both mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8(std::wstring_view text);
// UTF-8 to UTF-16.
std::wstring widen(std::string_view text);

// `dir` and `name` with one backslash between them.
std::wstring join(std::wstring_view dir, std::wstring_view name);

// ---------------------------------------------------------------------------
// The programs under test.

// The built update.exe and stand-in mirn.exe (full paths).
std::wstring updater_exe();
std::wstring standin_exe();
// Another program the build puts beside windows_tests.exe.
std::wstring built_beside(const wchar_t* name);

// ---------------------------------------------------------------------------
// Files.

bool exists(const std::wstring& path);
bool is_directory(const std::wstring& path);
// The whole content, or nothing when the file cannot be read.
std::optional<std::string> read_file(const std::wstring& path);
// Creates or replaces the file, creating missing parent directories; false on failure.
bool write_file(const std::wstring& path, std::string_view content);
// Creates the directory and its missing parents; false on failure.
bool make_dirs(const std::wstring& path);
// Removes a file or a whole tree (read-only entries too), retrying for up
// to `patience` while something still holds an entry open.
bool remove_tree(const std::wstring& path, std::chrono::milliseconds patience = std::chrono::milliseconds(10000));
// The names in a directory, without "." and "..", sorted.
std::vector<std::wstring> list_dir(const std::wstring& path);
// The same names in the order FindFirstFileW/FindNextFileW return them.
std::vector<std::wstring> listing_order(const std::wstring& path);

// Makes `link` a symbolic link to the directory `target`. Under Wine, whose
// CreateSymbolicLinkW makes nothing, it is a symlink on the Unix side (made
// with /bin/ln through Wine's own spawn call); on Windows it is
// CreateSymbolicLinkW, which needs the right to make links. False when no
// link could be made.
bool make_dir_link(const std::wstring& link, const std::wstring& target);
// Removes a link made by make_dir_link, never what it points at.
bool remove_dir_link(const std::wstring& link);
// True when running under Wine.
bool under_wine();
// Why a file named `path` cannot be made here, when the cause is the
// locale: Wine maps a name to a Linux one in the character set of its
// locale, and without a UTF-8 locale (none set, as in `env -i` or on a
// fresh minimal Debian) a name with a character beyond ASCII has none. A
// sentence naming the locale that is needed and the one this process has;
// empty on Windows, for an ASCII path, and where Wine can make such names.
std::string non_ascii_name_problem(std::wstring_view path);

// ---------------------------------------------------------------------------
// A fresh install directory, unique per test, removed with everything in it
// when the object goes.

struct InstallOptions {
  bool with_updater = true;   // copy update.exe in
  bool with_standin = false;  // copy the stand-in in
  std::wstring standin_name = L"mirn.exe";
  std::wstring base;  // parent directory; empty: %TEMP%\update-tests
};

class InstallDir {
 public:
  explicit InstallDir(const InstallOptions& options = {});
  ~InstallDir();
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;

  bool ok() const { return ok_; }  // false when the directory or a copy could not be made
  const std::wstring& dir() const { return dir_; }
  std::wstring path(std::wstring_view relative) const { return join(dir_, relative); }
  std::wstring updater() const { return path(L"update.exe"); }

  bool write(std::wstring_view relative, std::string_view content) const { return write_file(path(relative), content); }
  bool mkdir(std::wstring_view relative) const { return make_dirs(path(relative)); }
  std::optional<std::string> read(std::wstring_view relative) const { return read_file(path(relative)); }
  bool has(std::wstring_view relative) const { return exists(path(relative)); }
  // Copies the stand-in to `relative`.
  bool add_standin(std::wstring_view relative) const;

 private:
  std::wstring dir_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// Running a program.

// Sets an environment variable of this process (which the programs it
// starts inherit) for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
};

struct RunOptions {
  // Start the program with no standard handles at all.
  bool no_std_handles = false;
  // Changes to the inherited environment: a value sets the variable, none
  // removes it.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> environment;
  // The child's current directory; empty: this process's.
  std::wstring current_directory;
  // Standard input: these bytes through a pipe that a thread of this
  // process writes and then closes, or else this file; NUL otherwise.
  std::optional<std::string> input;
  std::wstring input_file;
  // How long the program (and whatever keeps its output pipes open) may run
  // before it is killed and the run counts as timed out.
  std::chrono::milliseconds timeout = std::chrono::milliseconds(60000);
};

struct RunResult {
  bool started = false;   // CreateProcessW succeeded
  DWORD start_error = 0;  // its error otherwise
  bool timed_out = false;
  DWORD exit_code = 0;  // the full 32-bit status
  // From the start until the process itself ended (its children may run on
  // and hold the output pipes open longer).
  std::chrono::milliseconds elapsed{0};
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error, bytes as written
};

// Starts `application` with exactly `command_line` (CreateProcessW, handles
// inherited), standard input from NUL (or the options' input), standard output and error into pipes
// that are read to their end, and waits for it.
RunResult run(const std::wstring& application, const std::wstring& command_line, const RunOptions& options = {});

// The stand-in's record, once the file exists (polled until `timeout`).
using Record = std::map<std::wstring, std::wstring>;
std::optional<Record> wait_for_record(const std::wstring& path,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Whether the file (a program's output, polled while it is written) comes to
// hold `needle` within `timeout`.
bool wait_for_text(const std::wstring& file, const std::string& needle, std::chrono::milliseconds timeout);

// ---------------------------------------------------------------------------
// Holding files open.

// A file held open with a chosen share mode, as another program would.
class HeldFile {
 public:
  HeldFile(const std::wstring& path, DWORD share, DWORD access = GENERIC_READ);
  bool ok() const { return handle_.valid(); }
  DWORD error() const { return error_; }  // of the open, when !ok()
  void release() { handle_.reset(); }

 private:
  Handle handle_;
  DWORD error_ = 0;
};

// Releases a held file from another thread after a delay; waits for that
// thread when destroyed.
class ReleaseLater {
 public:
  ReleaseLater(HeldFile file, std::chrono::milliseconds delay);
  ~ReleaseLater();
  ReleaseLater(const ReleaseLater&) = delete;
  ReleaseLater& operator=(const ReleaseLater&) = delete;

 private:
  std::thread thread_;
};

}  // namespace harness
