// The inside of the in-memory Windows: the world that the win:: functions of
// the fake and the fake:: control functions share. Tests use
// tests/host/fake_windows.h instead.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tests/host/fake_http.h"
#include "tests/host/fake_windows.h"
#include "update/platform.h"

namespace fake::detail {

using win::DWORD;
using win::HANDLE;

// ---------------------------------------------------------------------------
// The file system.

// What the names of one file share (a file with hard links has several
// entries): its data and its identity.
struct FileBody {
  std::string content;           // files only
  std::uint64_t index = 0;       // the file index GetFileInformationByHandle gives
  std::uint64_t serial = 0;      // never changes, even where the index does (FAT)
  std::uint64_t write_time = 0;  // a tick of its own at every change of the content
};

struct Node {
  bool root = false;  // a volume's root directory; `name` is then the volume
  bool directory = false;
  std::u16string name;        // as created; empty for a volume root
  std::u16string short_name;  // its 8.3 name, when it has one besides `name`
  std::shared_ptr<FileBody> body = std::make_shared<FileBody>();
  bool read_only = false;
  DWORD reparse_tag = 0;            // non-zero: a reparse point
  std::optional<Path> link_target;  // where a symbolic link or junction points
  bool deny_listing = false;
  bool deny_open = false;
  bool cant_access = false;
  DWORD volume_serial = 0;
  Node* parent = nullptr;                       // null for a volume root and for a removed entry
  std::vector<std::shared_ptr<Node>> children;  // in insertion order
};

struct Volume {
  std::u16string root;  // "C:" or "\\server\share", as first named
  std::shared_ptr<Node> node;
};

// A path taken apart: which volume and the components below its root.
struct ParsedPath {
  std::u16string volume;  // "C:" or "\\server\share" (case as written)
  std::vector<std::u16string> components;
  bool trailing_separator = false;
  bool verbatim = false;
};

// Outcome of a path lookup.
struct Lookup {
  DWORD error = 0;               // 0 when found
  std::shared_ptr<Node> node;    // the entry (link followed or not, as asked)
  std::shared_ptr<Node> parent;  // the directory that holds (or would hold) the last component
  std::u16string last_name;      // the last component as written
  bool trailing_separator = false;
};

// ---------------------------------------------------------------------------
// Handles.

struct FileOpen {
  std::shared_ptr<Node> node;
  DWORD access = 0;
  DWORD share = 0;
  std::uint64_t position = 0;  // of the next ReadFile or WriteFile
};

// A SHA-256 in progress (bcrypt.dll's hash object): the bytes so far.
struct Hash {
  std::string data;
};

struct FindEntry {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  std::uint64_t size = 0;
  std::u16string name;
  std::u16string short_name;
};

struct Search {
  std::u16string subject;  // the pattern as passed in
  std::vector<FindEntry> entries;
  std::size_t next = 0;
};

struct Timer {
  bool set = false;
  std::int64_t due = 0;  // absolute, in clock ticks
};

enum class HandleKind {
  File,
  Find,
  Timer,
  Process,
  Thread,
  StdStream,
  Duplicate,
  Algorithm,
  HashObject,
  Job,
  Event,
  Internet,
  Key,
  Token
};

// A key of the fake's ECDSA (tests/host/fake_keys.cpp): its point and, for
// a private key, its private value.
struct Key {
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> y{};
  std::array<std::uint8_t, 32> d{};
  bool has_private = false;
};

// A WinHTTP handle: a session, a connection or a request with its response.
struct HttpHandle {
  enum class Level { Session, Connection, Request } level = Level::Session;
  std::u16string host;  // a connection's and a request's
  std::uint16_t port = 0;
  std::u16string object;  // a request's
  bool secure = false;
  bool sent = false, received = false;
  std::uint64_t from = 0;
  int status = 0;
  std::string body;  // what the response sends
  std::optional<std::uint64_t> length;
  std::optional<std::uint64_t> range_start;
  std::size_t position = 0;
  std::optional<std::size_t> cut_at, stall_at;
};

// A named event: it is there while a handle (or a duplicate) is open on it.
struct Event {
  std::u16string name;
  bool set = false;  // SetEvent; manual reset, so it stays set
};

// A job object: its limit flags and the processes added to it.
struct Job {
  DWORD limit_flags = 0;
  std::vector<DWORD> processes;
};

struct HandleEntry {
  HandleKind kind = HandleKind::File;
  HandleKind original = HandleKind::File;  // what a duplicate copies
  bool preexisting = false;
  bool inheritable = false;
  std::shared_ptr<FileOpen> file;
  std::shared_ptr<Search> search;
  std::shared_ptr<Timer> timer;
  std::shared_ptr<Hash> hash;
  std::u16string algorithm;  // an algorithm provider's name
  std::shared_ptr<Key> key;
  std::shared_ptr<Job> job;      // shared by the job's handles and their duplicates
  std::shared_ptr<Event> event;  // the same: the event lives while one is open
  std::shared_ptr<HttpHandle> http;
  int stream = -1;  // 0, 1, 2 for a standard stream or its duplicate
  DWORD process_id = 0;
};

// A file held open by another process.
struct Hold {
  std::shared_ptr<Node> node;
  DWORD access = 0;
  DWORD share = 0;
  std::optional<unsigned> probes_left;
  std::optional<unsigned> sleeps_left;
  bool active = true;
};

// What a power loss would keep of the file system (fake_durability.cpp):
// the volumes as the last write-through left them, the state after each
// metadata change since (a journaling file system keeps them in order, so
// a power loss keeps some first ones of them), and each file's data as it
// was last flushed.
using Volumes = std::map<std::u16string, Volume>;
struct Durability {
  Volumes durable;
  std::vector<Volumes> pending;
  std::map<std::uint64_t, std::string> flushed;  // by FileBody::serial
};

struct FaultRule {
  Fault fault;
  unsigned seen = 0;  // matching calls so far
  unsigned fired = 0;
};

// ---------------------------------------------------------------------------
// The world.

struct World {
  // Files.
  std::map<std::u16string, Volume> volumes;  // keyed by folded root
  std::uint64_t next_index = 1;
  std::uint64_t next_write_time = 1;
  DWORD next_serial = 0x5A5A0001;
  bool long_paths = false;
  std::vector<Hold> holds;

  // Handles.
  std::map<std::uintptr_t, HandleEntry> handles;
  std::map<std::u16string, std::weak_ptr<Event>> events;  // by name
  std::uintptr_t next_handle = 0x1000;
  DWORD last_error = 0;

  // Process.
  Path module_file_name;
  std::function<DWORD(char16_t*, DWORD)> module_script;
  std::function<DWORD(char16_t*, DWORD)> full_path_script;
  std::optional<std::u16string> command_line;
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> env;  // folded name -> (name, value)
  Path current_directory;
  std::map<char16_t, Path> drive_directories;  // upper-case letter -> directory
  Path system_directory;
  std::map<std::u16string, std::uintptr_t> modules;  // folded name -> handle value
  std::uintptr_t next_module = 0x7FF800000000;
  std::map<DWORD, std::u16string> system_messages;
  std::map<DWORD, std::u16string> ntdll_messages;
  std::vector<win::StackFrame> stack_frames;
  std::function<void()> stack_trace_hook;
  bool runtime_started = false;
  std::u16string thread_name;

  // Standard streams.
  Stream streams[3];
  HANDLE std_handles[3] = {};

  // Time.
  std::int64_t clock = 0;
  std::vector<std::int64_t> pauses;
  unsigned sleep_limit = 100000;
  std::function<void()> pause_hook;
  std::function<void(const fake::ProcessRequest&)> process_hook;

  // Children and locks.
  std::vector<ProcessRequest> processes;
  DWORD next_process_id = 4000;
  std::map<const void*, bool> locks;
  std::map<const void*, std::vector<HANDLE>> attribute_lists;  // initialized lists and their handle lists

  // Random numbers: the queued ones first, then a counter.
  std::vector<std::uint64_t> randoms;
  std::uint64_t next_random = 0x1000;
  // The SDDL of the security descriptor that each file created with one
  // was given (tests/host/fake_keys.cpp), by its path as passed.
  std::map<std::u16string, std::string> security;
  // What LocalFree frees (the texts of SDDL and SIDs that the fake gave),
  // by the pointer it handed out.
  std::map<const void*, std::shared_ptr<std::u16string>> local_memory;

  // The watcher's calls: the exit status every ended process gives, the
  // job the process runs in (see fake::set_job), and who the Restart
  // Manager says holds a file.
  DWORD exit_code = 0;
  // Processes that still run (fake::keep_running), with the clock value
  // (in 100 ns ticks) at which each ends by itself (none: never), and those
  // ended by TerminateProcess, with the status they were given; by process
  // id.
  std::map<DWORD, std::optional<std::int64_t>> running;
  std::map<DWORD, DWORD> terminated;
  // Processes started suspended, by process id: the hook sees them when
  // their thread is let go.
  std::map<DWORD, fake::ProcessRequest> suspended;
  std::optional<bool> job;
  std::optional<std::vector<std::pair<std::u16string, DWORD>>> holders;  // none: no rstrtmgr.dll
  std::map<std::uintptr_t, DWORD> windows;                               // other processes' windows and their ids

  // Durability and stops (fake_durability.cpp).
  std::set<DWORD> fat_volumes;                // serials: no hard links, a rename changes the file index
  std::shared_ptr<Durability> durability;     // null: not tracked
  std::optional<std::size_t> stop_countdown;  // calls left before the process stops
  bool stopped = false;                       // every call now fails and does nothing

  // The web server (tests/host/fake_http.h): its files by URL, the requests
  // it was sent, the session's timeouts.
  std::map<std::u16string, fake::HttpFile> http_files;
  std::vector<fake::HttpRequest> http_requests;
  bool http_no_automatic_proxy = false;
  std::pair<int, int> http_timeouts{};

  // Room (fake_disk_space.cpp): the bytes each limited volume holds at most,
  // by serial, and a volume that fills once `full_countdown` calls have run.
  std::map<DWORD, std::uint64_t> capacity;
  std::optional<std::size_t> full_countdown;
  std::u16string full_volume;

  // Observation and faults.
  std::vector<Call> log;
  std::vector<FaultRule> faults;
  std::vector<std::string> problems;
};

// Notes a misuse that does not stop the program (see fake::problems()).
void problem(std::string text);

World& world();

// Logs a call and applies the fault rules: the error code of a rule that
// fires (the last error is then already set), or nullopt.
std::optional<DWORD> enter(const char* name, std::u16string subject, std::string args, std::u16string other = {});

void set_last_error(DWORD code);

// Handles.
HANDLE add_handle(HandleEntry entry);
HandleEntry* find_handle(HANDLE h);
std::uintptr_t handle_value(HANDLE h);

// Paths (fake_paths.cpp).
char16_t fold(char16_t c);
std::u16string fold(std::u16string_view s);
bool equal_folded(std::u16string_view a, std::u16string_view b);
bool is_sep(char16_t c);
// GetFullPathNameW's resolution of a non-verbatim path; empty on failure.
std::u16string full_path(std::u16string_view path);
// The path as the file calls see it: made absolute (unless verbatim) and
// taken apart. Returns the Windows error code for a malformed path.
std::variant<ParsedPath, DWORD> parse_for_file_call(std::u16string_view path, bool check_length = true);

// The file system (fake_files.cpp).
Lookup lookup(std::u16string_view path, bool follow_last, bool check_length = true);
std::shared_ptr<Node> find_child(const Node& dir, std::u16string_view name);
// A new, empty entry at the end of the directory's listing.
std::shared_ptr<Node> new_child(Node& parent, std::u16string_view name, bool directory);
DWORD attributes_of(const Node& node);
std::u16string describe_node(const Node& node);  // its full path
// True when an open with this access and share mode conflicts with one of
// ours or with a hold; `probe` counts it against holds that end after probes.
bool share_conflict(const std::shared_ptr<Node>& node, DWORD access, DWORD share, bool probe);
bool wants_write(DWORD access);
void count_sleep();

// Text (fake_streams.cpp).
// Takes what a write to standard stream `stream` (0 to 2) takes, as a pipe
// or a console does, and returns how many bytes that was.
std::size_t write_stream(int stream, std::string_view bytes);
// The NTSTATUS that RtlNtStatusToDosError turns into this DOS code.
win::NTSTATUS status_for(DWORD code);
std::string hex(std::uint64_t value);

// Process creation (fake_system.cpp): what CreateProcessW does (a null
// current directory: ours).
win::BOOL create_process(const char16_t* application, char16_t* command_line, win::BOOL inherit_handles,
                         DWORD creation_flags, const char16_t* current_directory, win::STARTUPINFOW* startup,
                         win::PROCESS_INFORMATION* info);

// A new file's identity: the next file index, which is also its serial.
void give_identity(FileBody& body);

// Durability (fake_durability.cpp). A metadata change has been made (a file
// or directory created, renamed, linked or deleted): with write-through it
// and every change before it are durable, otherwise it is pending.
void note_metadata(bool write_through);
// The file's data has been flushed: a power loss keeps it.
void note_flush(const FileBody& body);
// Whether the entry lies on a volume made by fake::make_fat.
bool on_fat_volume(const Node& node);
// For enter(): throws fake::Stopped where an armed stop falls, and gives
// the error of every call of a stopped process.
std::optional<DWORD> stop_point(std::string_view call);

// Room (fake_disk_space.cpp): what a volume holds now (its files' bytes and
// an entry's bytes per name); the next call's fill of an armed volume;
// ERROR_DISK_FULL when the volume of `on` cannot take `more` bytes, or
// another name, else 0.
std::uint64_t used_space(const Volume& volume);
void disk_point();
DWORD room_for(const Node& on, std::uint64_t more);
DWORD room_for_entry(const Node& on);

// Defaults (fake_process.cpp).
void install_process_defaults(World& w);

}  // namespace fake::detail
