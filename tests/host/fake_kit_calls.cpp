// The calls of the in-memory Windows that the staging kit adds: reading,
// writing, flushing, deleting, reopening and typing files, the kit's
// process start with its handle list, jobs, and bcrypt.dll's SHA-256 and
// random numbers.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "client/platform/platform.h"
#include "tests/host/fake_state.h"

namespace {

using namespace fake::detail;
using namespace win;

// Calls act on one shared world(): a handle is looked up in its table, and the entry leads to the
// open file, event, job, process id or hash that the call reads or changes. Most of them first
// pass their name and arguments to enter, and a code from it ends the call before any state
// changes. Win32 calls report failure through failed, which sets the last error, while the Rm and
// BCrypt calls return their code or status. The functions in namespace fake set up what those
// calls will find, such as queued random values, running processes and windows.
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000225);

std::string dec(std::uint64_t v) { return std::to_string(v); }

// Sets the last error and passes the value through, so that a call can fail in one return
// statement. The type of the value decides the return type, which is why callers cast nullptr to
// HANDLE or write DWORD{0}.
template <class T>
T failed(DWORD code, T value) {
  set_last_error(code);
  return value;
}

// Names the target of a call for enter. It runs before the handle is checked, so it must also cope
// with handles that are unknown or not files.
std::u16string subject_of(HANDLE h) {
  const HandleEntry* e = find_handle(h);
  if (e != nullptr && e->file) return describe_node(*e->file->node);
  return fake::utf16(fake::describe_handle(h));
}

// Null for an unknown handle and for one without a file, such as a standard stream, event or
// process.
FileOpen* file_of(HANDLE h) {
  HandleEntry* e = find_handle(h);
  return e != nullptr && e->file ? e->file.get() : nullptr;
}

// SHA-256 (FIPS 180-4), for the fake's bcrypt.dll.
std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m(bytes);
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the bit length in 8 bytes. A 3-byte
  // message gets 52 zeros and fills one 64-byte block; a 56-byte message has no room left for the
  // length and pads to 120, giving two blocks.
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  // The length goes in with its highest byte first, and it is the length taken before padding.
  for (int i = 7; i >= 0; --i) m += static_cast<char>((bits >> (8 * i)) & 0xFF);
  // Works for n from 1 to 31 only: with 0 the left shift would be by 32, which is undefined for a
  // 32-bit value.
  const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t block = 0; block < m.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      // Words are read with the highest byte first. The cast to an unsigned byte stops a char of
      // 0x80 or more from being sign-extended over the bits already collected.
      for (int j = 0; j < 4; ++j)
        w[i] = (w[i] << 8) |
               static_cast<std::uint8_t>(m[block + 4 * static_cast<std::size_t>(i) + static_cast<std::size_t>(j)]);
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      // The sums here and in the rounds are meant to wrap modulo 2^32, which unsigned arithmetic
      // guarantees.
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The order must match that of h, as each working value is added to the word it started from.
    // The result is the starting state of the next block.
    const std::uint32_t add[8] = {a, b, c, d, e, f, g, hh};
    for (int i = 0; i < 8; ++i) h[i] += add[i];
  }
  std::array<std::uint8_t, 32> digest{};
  // Each word is written highest byte first: byte 5 comes from h[1] shifted right by 16, its
  // second byte.
  for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

}  // namespace

namespace fake {

// Queued values are used in the order given, one for each BCryptGenRandom call, before that call
// falls back to the counter.
void queue_random(std::uint64_t value) { detail::world().randoms.push_back(value); }

void set_exit_code(DWORD code) { detail::world().exit_code = code; }

void keep_running(std::optional<std::uint64_t> for_ms) {
  detail::World& w = detail::world();
  // 4000 is the id counter before anything has been started, so there is no process to keep.
  if (w.next_process_id == 4000) throw Misuse("fake: keep_running before any process started");
  std::optional<std::int64_t> end;
  // The clock counts units of 100 ns, so 250 ms adds 2,500,000. Without a duration the entry is
  // stored with no end.
  if (for_ms) end = w.clock + static_cast<std::int64_t>(*for_ms) * 10000;
  // The last started process has the id 8 below the next one: with 4008 next, the entry is for
  // 4000.
  w.running[w.next_process_id - 8] = end;
}
void end_running(DWORD process_id) { detail::world().running.erase(process_id); }
std::size_t running_count() { return detail::world().running.size(); }
// Having a value at all means that the process is in a job, which is what IsProcessInJob reports,
// even when the value is false.
void set_job(std::optional<bool> breakaway_allowed) { detail::world().job = breakaway_allowed; }
// Without a value, starting a session, registering files and listing holders fail with
// ERROR_MOD_NOT_FOUND. An empty list is different: the session works and finds no holders.
void set_holders(std::optional<std::vector<std::pair<std::u16string, DWORD>>> holders) {
  detail::world().holders = std::move(holders);
}

void add_window(std::uintptr_t window, DWORD process_id) { detail::world().windows[window] = process_id; }

// Returns the 32 raw digest bytes, not hex text.
std::string sha256(std::string_view bytes) {
  const auto digest = sha256_of(bytes);
  return std::string(digest.begin(), digest.end());
}

}  // namespace fake

namespace win {

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read) {
  if (enter("ReadFile", subject_of(file), "size=" + dec(size))) return FALSE;
  FileOpen* open = file_of(file);
  if (open == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  if ((open->access & GENERIC_READ) == 0) return failed(ERROR_ACCESS_DENIED, FALSE);
  const std::string& content = open->node->body->content;
  // The start is clamped to the content, so the subtraction below cannot wrap. With 10 bytes of
  // content, a read of 5 at position 8 gives 2 bytes; at position 20 it gives 0 and still
  // succeeds, which is how the end of the file shows.
  const std::size_t start = std::min<std::size_t>(content.size(), open->position);
  const std::size_t n = std::min<std::size_t>(size, content.size() - start);
  std::memcpy(buffer, content.data() + start, n);
  open->position = start + n;
  *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written) {
  if (enter("WriteFile", subject_of(file), "size=" + dec(size))) return FALSE;
  FileOpen* open = file_of(file);
  if (open == nullptr) {
    // A standard stream takes the bytes as it takes those of NtWriteFile.
    const HandleEntry* e = find_handle(file);
    if (e == nullptr || e->stream < 0) return failed(ERROR_INVALID_HANDLE, FALSE);
    *written = static_cast<DWORD>(write_stream(e->stream, std::string_view(static_cast<const char*>(buffer), size)));
    return TRUE;
  }
  // A handle with only the append right may write too, but its data lands at the current end
  // whatever its position. GENERIC_WRITE takes precedence when both rights are present.
  const bool append_only = (open->access & GENERIC_WRITE) == 0 && (open->access & FILE_APPEND_DATA) != 0;
  if ((open->access & GENERIC_WRITE) == 0 && !append_only) return failed(ERROR_ACCESS_DENIED, FALSE);
  std::string& content = open->node->body->content;
  const std::size_t at = append_only ? content.size() : static_cast<std::size_t>(open->position);
  // Only growth is charged. With 10 bytes of content, writing 5 at position 8 needs room for 3
  // more, and overwriting inside the content needs none. The check comes before the resize, so a
  // full volume leaves the content as it was.
  if (const DWORD full = room_for(*open->node, at + size > content.size() ? at + size - content.size() : 0)) {
    return failed(full, FALSE);
  }
  // A write beyond the end fills the gap with zero bytes: writing at 20 in a 10-byte file zeroes
  // bytes 10 to 19.
  if (content.size() < at + size) content.resize(at + size);
  std::memcpy(content.data() + at, buffer, size);
  // The time is kept on the body, as the content is, so hard links to the same body share both.
  open->node->body->write_time = world().next_write_time++;
  open->position = at + size;
  *written = size;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  if (enter("FlushFileBuffers", subject_of(file), "")) return FALSE;
  const FileOpen* open = file_of(file);
  if (open == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  // The flush is recorded for the body, so it counts for the file whichever handle or link was
  // used.
  note_flush(*open->node->body);
  return TRUE;
}

BOOL DeleteFileW(const char16_t* path) {
  const std::u16string p = path == nullptr ? std::u16string() : std::u16string(path);
  if (enter("DeleteFileW", p, "")) return FALSE;
  const Lookup l = lookup(p, false);
  if (l.error != 0) return failed(l.error, FALSE);
  const auto& node = l.node;
  // A node without a parent has no directory to be removed from, so it cannot be deleted.
  if (node->directory || node->read_only || node->parent == nullptr) return failed(ERROR_ACCESS_DENIED, FALSE);
  if (share_conflict(node, DELETE, kShareAll, false)) return failed(ERROR_SHARING_VIOLATION, FALSE);
  // Here node refers to the lookup's own pointer and not to an element of children, so it stays
  // good while the container shifts. Only the name goes: the body remains for other links and open
  // handles that hold it.
  std::erase(node->parent->children, node);
  node->parent = nullptr;
  note_metadata(false);
  return TRUE;
}

BOOL CreateHardLinkW(const char16_t* new_name, const char16_t* existing) {
  const std::u16string to = new_name == nullptr ? std::u16string() : std::u16string(new_name);
  const std::u16string from = existing == nullptr ? std::u16string() : std::u16string(existing);
  if (enter("CreateHardLinkW", from, "", to)) return FALSE;
  const Lookup src = lookup(from, false);
  if (src.error != 0) return failed(src.error, FALSE);
  if (src.node->directory) return failed(ERROR_ACCESS_DENIED, FALSE);
  if (on_fat_volume(*src.node)) return failed(ERROR_INVALID_FUNCTION, FALSE);
  const Lookup dst = lookup(to, false);
  if (dst.error == 0) return failed(ERROR_ALREADY_EXISTS, FALSE);
  // The new name must be missing while its directory exists. A missing name without a usable
  // parent is reported as a missing path, and other lookup errors pass through unchanged.
  if (dst.error != ERROR_FILE_NOT_FOUND || !dst.parent || !dst.parent->directory) {
    return failed(dst.error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : dst.error, FALSE);
  }
  if (dst.parent->volume_serial != src.node->volume_serial) return failed(17u, FALSE);  // ERROR_NOT_SAME_DEVICE
  // A link needs room for a directory entry only, as its content is already stored.
  if (const DWORD full = room_for_entry(*dst.parent)) return failed(full, FALSE);
  auto link = new_child(*dst.parent, dst.last_name, false);
  // Sharing the body is what makes this a hard link: a write through one name is seen through the
  // other. The read-only mark is kept per name, so it is copied.
  link->body = src.node->body;
  link->read_only = src.node->read_only;
  note_metadata(false);
  return TRUE;
}

BOOL CreateDirectoryW(const char16_t* path) {
  const std::u16string p = path == nullptr ? std::u16string() : std::u16string(path);
  if (enter("CreateDirectoryW", p, "")) return FALSE;
  const Lookup l = lookup(p, false);
  if (l.error == 0) return failed(ERROR_ALREADY_EXISTS, FALSE);
  if (l.error != ERROR_FILE_NOT_FOUND || !l.parent || !l.parent->directory) {
    return failed(l.error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : l.error, FALSE);
  }
  // Checked after the lookup has found a usable parent, so an existing name is still reported as
  // such in a directory that denies access.
  if (l.parent->deny_open) return failed(ERROR_ACCESS_DENIED, FALSE);
  if (const DWORD full = room_for_entry(*l.parent)) return failed(full, FALSE);
  new_child(*l.parent, l.last_name, true);
  note_metadata(false);
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  if (enter("GetFileType", subject_of(file), "")) return 0;
  const HandleEntry* e = find_handle(file);
  if (e == nullptr) return failed(ERROR_INVALID_HANDLE, DWORD{0});
  if (e->file) return FILE_TYPE_DISK;
  // The values 2 and 3 are Windows' FILE_TYPE_CHAR and FILE_TYPE_PIPE, so a stream that is not a
  // console looks like a pipe.
  if (e->stream >= 0) return world().streams[e->stream].setup.kind == fake::StreamKind::Console ? 2 : 3;
  return 0;
}

HANDLE ReOpenFile(HANDLE file, DWORD access, DWORD share, DWORD flags) {
  if (enter("ReOpenFile", subject_of(file),
            "access=" + fake::detail::hex(access) + " share=" + fake::detail::hex(share) +
                " flags=" + fake::detail::hex(flags))) {
    return INVALID_HANDLE_VALUE;
  }
  FileOpen* open = file_of(file);
  if (open == nullptr) return failed(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  if (share_conflict(open->node, access, share, false)) return failed(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  HandleEntry entry;
  entry.kind = HandleKind::File;
  // The new open starts from the node, not a path, and has its own access, sharing and position.
  // Moving or reading through one handle leaves the other's position alone.
  entry.file = std::make_shared<FileOpen>(FileOpen{open->node, access, share});
  return add_handle(std::move(entry));
}

BOOL SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t* position, DWORD method) {
  if (enter("SetFilePointerEx", subject_of(file), "distance=" + std::to_string(distance) + " method=" + dec(method))) {
    return FALSE;
  }
  FileOpen* open = file_of(file);
  if (open == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  // A method other than FILE_END or FILE_BEGIN counts from the current position. In a 10-byte
  // file, FILE_END with -4 gives 6, and -11 fails below before the position has changed.
  const std::int64_t base = method == FILE_END     ? static_cast<std::int64_t>(open->node->body->content.size())
                            : method == FILE_BEGIN ? 0
                                                   : static_cast<std::int64_t>(open->position);
  if (base + distance < 0) return failed(131u, FALSE);  // ERROR_NEGATIVE_SEEK
  open->position = static_cast<std::uint64_t>(base + distance);
  if (position != nullptr) *position = base + distance;
  return TRUE;
}

BOOL IsProcessInJob(HANDLE process, BOOL* result) {
  if (enter("IsProcessInJob", fake::utf16(fake::describe_handle(process)), "")) return FALSE;
  *result = world().job ? TRUE : FALSE;
  return TRUE;
}

namespace {

HANDLE event_handle(std::shared_ptr<Event> event) {
  HandleEntry entry;
  entry.kind = HandleKind::Event;
  entry.original = HandleKind::Event;
  entry.event = std::move(event);
  return add_handle(std::move(entry));
}

}  // namespace

HANDLE CreateEventW(const char16_t* name) {
  if (enter("CreateEventW", name, "")) return nullptr;
  // The table holds weak pointers, so an event lives only as long as its handles. Once the last is
  // closed, creating the same name makes a new, unset event.
  std::weak_ptr<Event>& known = world().events[name];
  if (std::shared_ptr<Event> event = known.lock()) {
    HANDLE handle = event_handle(std::move(event));
    // Set after the handle is made: the call succeeds, and the last error is the caller's only
    // sign that the event was there before.
    set_last_error(ERROR_ALREADY_EXISTS);
    return handle;
  }
  auto event = std::make_shared<Event>(Event{name});
  known = event;
  HANDLE handle = event_handle(std::move(event));
  // Clears an earlier error, which could otherwise be taken for ERROR_ALREADY_EXISTS.
  set_last_error(0);
  return handle;
}

HANDLE OpenEventW(DWORD access, const char16_t* name) {
  if (enter("OpenEventW", name, "access=" + hex(access))) return nullptr;
  // Uses find so that opening an unknown name does not add it to the table. A name whose event has
  // expired counts as not found.
  const auto known = world().events.find(name);
  std::shared_ptr<Event> event = known != world().events.end() ? known->second.lock() : nullptr;
  if (!event) return failed(ERROR_FILE_NOT_FOUND, static_cast<HANDLE>(nullptr));
  return event_handle(std::move(event));
}

BOOL SetEvent(HANDLE event) {
  if (enter("SetEvent", fake::utf16(fake::describe_handle(event)), "")) return FALSE;
  HandleEntry* e = find_handle(event);
  if (e == nullptr || !e->event) return failed(ERROR_INVALID_HANDLE, FALSE);
  // The flag is on the shared event, so it is seen through other handles to the same name.
  e->event->set = true;
  return TRUE;
}

HANDLE OpenProcess(DWORD access, DWORD process_id) {
  if (enter("OpenProcess", {}, "pid=" + dec(process_id) + " access=" + hex(access))) return nullptr;
  // Only a process listed as running can be opened; one that has ended is treated like an id that
  // never existed.
  if (!world().running.contains(process_id)) return failed(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  HandleEntry entry;
  entry.kind = HandleKind::Process;
  entry.original = HandleKind::Process;
  entry.process_id = process_id;
  return add_handle(std::move(entry));
}

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESS_BASIC_INFORMATION* info) {
  if (enter("NtQueryInformationProcess", fake::utf16(fake::describe_handle(process)), "")) {
    return static_cast<NTSTATUS>(0xC0000001);
  }
  *info = PROCESS_BASIC_INFORMATION{};
  // This process was started by none that the in-memory Windows knows.
  info->UniqueProcessId = 1;
  return 0;
}

BOOL CompareObjectHandles(HANDLE first, HANDLE second) {
  if (enter("CompareObjectHandles", fake::utf16(fake::describe_handle(first)), fake::describe_handle(second))) {
    return FALSE;
  }
  const HandleEntry* a = find_handle(first);
  const HandleEntry* b = find_handle(second);
  if (a == nullptr || b == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  // Each pair is tested for presence first. Otherwise two handles of unrelated kinds would match
  // because both lack an event, a job or a file. Processes match by id, so two separate opens of
  // one process are the same object.
  const bool same = (a->event && a->event == b->event) || (a->job && a->job == b->job) ||
                    (a->file && a->file == b->file) || (a->process_id != 0 && a->process_id == b->process_id);
  return same ? TRUE : FALSE;
}

HANDLE CreateJobObjectW() {
  if (enter("CreateJobObjectW", {}, "")) return nullptr;
  HandleEntry job;
  job.kind = HandleKind::Job;
  job.original = HandleKind::Job;
  job.job = std::make_shared<Job>();
  return add_handle(std::move(job));
}

BOOL SetInformationJobObject(HANDLE job, DWORD limit_flags) {
  if (enter("SetInformationJobObject", fake::utf16(fake::describe_handle(job)), "flags=" + hex(limit_flags))) {
    return FALSE;
  }
  HandleEntry* e = find_handle(job);
  if (e == nullptr || !e->job) return failed(ERROR_INVALID_HANDLE, FALSE);
  e->job->limit_flags = limit_flags;
  return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
  if (enter("AssignProcessToJobObject", fake::utf16(fake::describe_handle(job)), fake::describe_handle(process))) {
    return FALSE;
  }
  HandleEntry* j = find_handle(job);
  const HandleEntry* p = find_handle(process);
  // An entry without a process id is refused, so only handles that stand for a process can join
  // the job.
  if (j == nullptr || !j->job || p == nullptr || p->process_id == 0) return failed(ERROR_INVALID_HANDLE, FALSE);
  j->job->processes.push_back(p->process_id);
  return TRUE;
}

// The in-memory Windows has one thread: a new one runs to its end at once,
// and its handle is signalled.
HANDLE CreateThread(DWORD (*start)(void*), void* parameter) {
  if (enter("CreateThread", {}, "")) return nullptr;
  // The function finishes before its handle exists. It must not wait for anything the caller does
  // after CreateThread, and its return value is dropped.
  start(parameter);
  HandleEntry e;
  e.kind = e.original = HandleKind::Thread;
  return add_handle(std::move(e));
}

DWORD ResumeThread(HANDLE thread) {
  if (enter("ResumeThread", fake::utf16(fake::describe_handle(thread)), "")) return static_cast<DWORD>(-1);
  const HandleEntry* e = find_handle(thread);
  // The thread of a started process is known by that process's id in its entry, so a thread handle
  // without one cannot be resumed.
  if (e == nullptr || e->process_id == 0) return failed(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
  World& w = world();
  const auto suspended = w.suspended.find(e->process_id);
  // The result is the previous suspend count: 0 for a thread that was not suspended, so resuming
  // twice runs the hook only once, and 1 for one let go here.
  if (suspended == w.suspended.end()) return 0;
  // Copied because the next line erases the entry that it comes from.
  const fake::ProcessRequest request = suspended->second;
  w.suspended.erase(suspended);
  // From here on it runs as any started process: it ends after the hook
  // unless the hook keeps it running.
  w.running.erase(e->process_id);
  if (w.process_hook) {
    // Copied so that a hook which replaces or clears the world's hook does not destroy the
    // function being run. The tables are updated first, so the hook sees the process as already
    // resumed.
    const auto hook = w.process_hook;
    hook(request);
  }
  return 1;
}

BOOL InitializeProcThreadAttributeList(void* list, DWORD count, std::size_t* size) {
  if (enter("InitializeProcThreadAttributeList", {}, "count=" + dec(count))) return FALSE;
  // One attribute needs 16 + 24 = 40 bytes. Callers ask with a null list first and expect
  // ERROR_INSUFFICIENT_BUFFER together with this size.
  const std::size_t needed = 16 + 24 * static_cast<std::size_t>(count);
  if (list == nullptr || *size < needed) {
    *size = needed;
    return failed(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  // The list is known by its address alone and nothing is written to the buffer, so later calls
  // must pass the same pointer.
  world().attribute_lists[list] = {};
  return TRUE;
}

BOOL UpdateProcThreadAttribute(void* list, ULONG_PTR attribute, const void* value, std::size_t size) {
  if (enter("UpdateProcThreadAttribute", {}, "attribute=" + dec(attribute) + " size=" + dec(size))) return FALSE;
  auto it = world().attribute_lists.find(list);
  // The list must have been initialized, and the size is in bytes and must hold a whole number of
  // handles, at least one.
  if (it == world().attribute_lists.end() || attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST || size == 0 ||
      size % sizeof(HANDLE) != 0) {
    return failed(ERROR_INVALID_PARAMETER, FALSE);
  }
  const auto* handles = static_cast<const HANDLE*>(value);
  // The handles are copied, replacing any set before. With 8-byte handles, a size of 16 stores
  // two.
  it->second.assign(handles, handles + size / sizeof(HANDLE));
  return TRUE;
}

void DeleteProcThreadAttributeList(void* list) {
  enter("DeleteProcThreadAttributeList", {}, "");
  // Deleting a list twice, or one never initialized, finds no entry and is reported as a problem.
  if (world().attribute_lists.erase(list) == 0) problem("DeleteProcThreadAttributeList on a list that is not made");
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* status) {
  if (enter("GetExitCodeProcess", fake::utf16(fake::describe_handle(process)), "")) return FALSE;
  if (find_handle(process) == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  const DWORD id = find_handle(process)->process_id;
  const World& w = world();
  // A running process reports STILL_ACTIVE, one ended by TerminateProcess its own status, and any
  // other the code from set_exit_code.
  const auto ended = w.terminated.find(id);
  *status = w.running.contains(id) ? STILL_ACTIVE : ended != w.terminated.end() ? ended->second : w.exit_code;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT status) {
  if (enter("TerminateProcess", fake::utf16(fake::describe_handle(process)), "status=" + std::to_string(status))) {
    return FALSE;
  }
  // Never this process: its pseudo handle, or a real handle to it.
  if (process == INVALID_HANDLE_VALUE) return failed(ERROR_ACCESS_DENIED, FALSE);
  const HandleEntry* e = find_handle(process);
  if (e == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  // A handle that stands for no process is refused here, after unknown handles have got their own
  // error.
  if (e->process_id == 0) return failed(ERROR_ACCESS_DENIED, FALSE);
  World& w = world();
  // An ended process cannot be ended again.
  if (w.running.erase(e->process_id) == 0) return failed(ERROR_ACCESS_DENIED, FALSE);
  w.suspended.erase(e->process_id);  // one ended suspended is never let go
  // Kept so that GetExitCodeProcess returns this status in place of the general exit code.
  w.terminated[e->process_id] = status;
  return TRUE;
}

BOOL AllowSetForegroundWindow(DWORD process_id) {
  if (enter("AllowSetForegroundWindow", {}, "pid=" + dec(process_id))) return FALSE;
  return TRUE;
}

BOOL SetForegroundWindow(HWND window) {
  if (enter("SetForegroundWindow", {}, "window=" + dec(window))) return FALSE;
  return world().windows.contains(window) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND window) {
  if (enter("GetWindowThreadProcessId", {}, "window=" + dec(window))) return 0;
  auto found = world().windows.find(window);
  return found == world().windows.end() ? failed(ERROR_INVALID_WINDOW_HANDLE, DWORD{0}) : found->second;
}

BOOL PostMessageW(HWND window, UINT message, ULONG_PTR wparam, std::intptr_t lparam) {
  if (enter("PostMessageW", {},
            "window=" + dec(window) + " message=" + dec(message) + " wparam=" + dec(wparam) +
                " lparam=" + std::to_string(lparam))) {
    return FALSE;
  }
  // Nothing is delivered: the message shows only in the text passed to enter, and the result tells
  // whether the window is known.
  return world().windows.contains(window) ? TRUE : failed(ERROR_INVALID_WINDOW_HANDLE, FALSE);
}

// Turns the clock's 100 ns units into milliseconds, the reverse of the step in keep_running.
ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(world().clock / 10000); }

// One session at a time, with the number 7.
DWORD RmStartSession(DWORD* session, char16_t* key) {
  if (auto code = enter("RmStartSession", {}, "")) return *code;
  if (!world().holders) return ERROR_MOD_NOT_FOUND;
  *session = 7;
  key[0] = u'\0';
  return 0;
}

DWORD RmRegisterResources(DWORD session, UINT count, const char16_t* const* files) {
  // Only the first file is named to enter, and it is read only when there is one.
  if (auto code = enter("RmRegisterResources", count > 0 ? std::u16string(files[0]) : std::u16string(), ""))
    return *code;
  if (!world().holders) return ERROR_MOD_NOT_FOUND;
  return session == 7 ? 0 : ERROR_INVALID_HANDLE;
}

DWORD RmGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* processes, DWORD* reasons) {
  if (auto code = enter("RmGetList", {}, "count=" + dec(*count))) return *code;
  if (!world().holders) return ERROR_MOD_NOT_FOUND;
  if (session != 7) return ERROR_INVALID_HANDLE;
  const auto& holders = *world().holders;
  *needed = static_cast<UINT>(holders.size());
  *reasons = 0;
  // The needed count is already set, so the caller can retry with a larger array. With 3 holders
  // and room for 1, needed is 3 and no entry is written.
  if (*count < holders.size()) return ERROR_MORE_DATA;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    // Clearing the entry first leaves zeros after a name shorter than the limit; a longer one is
    // cut to CCH_RM_MAX_APP_NAME characters.
    processes[i] = RM_PROCESS_INFO{};
    processes[i].Process.dwProcessId = holders[i].second;
    std::copy_n(holders[i].first.data(), std::min<std::size_t>(holders[i].first.size(), CCH_RM_MAX_APP_NAME),
                processes[i].strAppName);
  }
  *count = static_cast<UINT>(holders.size());
  return 0;
}

DWORD RmEndSession(DWORD session) {
  if (auto code = enter("RmEndSession", {}, "")) return *code;
  return session == 7 ? 0 : ERROR_INVALID_HANDLE;
}

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const char16_t* id) {
  const std::u16string name = id == nullptr ? std::u16string() : std::u16string(id);
  if (auto code = enter("BCryptOpenAlgorithmProvider", name, "")) return status_for(*code);
  // The accepted name is stored in the handle's entry, where BCryptCreateHash and the key calls
  // test it, so a provider serves only its own kind of work.
  if (name != u"SHA256" && name != u"ECDSA_P256") return kNotFound;
  HandleEntry e;
  e.kind = e.original = HandleKind::Algorithm;
  e.algorithm = name;
  *algorithm = add_handle(std::move(e));
  return 0;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm) {
  // The result of enter is dropped, as in BCryptDestroyHash, so an injected failure cannot leave
  // the handle open.
  enter("BCryptCloseAlgorithmProvider", {}, "");
  const HandleEntry* e = find_handle(algorithm);
  if (e == nullptr || e->kind != HandleKind::Algorithm) {
    problem("BCryptCloseAlgorithmProvider on " + fake::describe_handle(algorithm));
    return kInvalidHandle;
  }
  world().handles.erase(handle_value(algorithm));
  return 0;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash) {
  if (auto code = enter("BCryptCreateHash", {}, "")) return status_for(*code);
  const HandleEntry* alg = find_handle(algorithm);
  if (alg == nullptr || alg->kind != HandleKind::Algorithm || alg->algorithm != u"SHA256") return kInvalidHandle;
  HandleEntry e;
  e.kind = e.original = HandleKind::HashObject;
  // The hash does not refer to its provider, so closing the provider first leaves it usable.
  e.hash = std::make_shared<Hash>();
  *hash = add_handle(std::move(e));
  return 0;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const std::uint8_t* data, ULONG size) {
  if (auto code = enter("BCryptHashData", {}, "size=" + dec(size))) return status_for(*code);
  HandleEntry* e = find_handle(hash);
  if (e == nullptr || !e->hash) return kInvalidHandle;
  // The bytes are only collected here and hashed at the end, so how they are split makes no
  // difference: "ab" then "c" gives the digest of "abc".
  e->hash->data.append(reinterpret_cast<const char*>(data), size);
  return 0;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, std::uint8_t* digest, ULONG size) {
  if (auto code = enter("BCryptFinishHash", {}, "size=" + dec(size))) return status_for(*code);
  HandleEntry* e = find_handle(hash);
  if (e == nullptr || !e->hash) return kInvalidHandle;
  // The digest buffer must be exactly 32 bytes; a larger one is refused too.
  if (size != 32) return kInvalidParameter;
  const auto d = sha256_of(e->hash->data);
  std::memcpy(digest, d.data(), d.size());
  return 0;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  enter("BCryptDestroyHash", {}, "");
  const HandleEntry* e = find_handle(hash);
  if (e == nullptr || !e->hash) {
    problem("BCryptDestroyHash on " + fake::describe_handle(hash));
    return kInvalidHandle;
  }
  world().handles.erase(handle_value(hash));
  return 0;
}

NTSTATUS BCryptGenRandom(std::uint8_t* buffer, ULONG size, ULONG flags) {
  if (auto code = enter("BCryptGenRandom", {}, "size=" + dec(size) + " flags=" + dec(flags))) return status_for(*code);
  World& w = world();
  // The counter advances even when a queued value replaces it, so queueing one does not shift the
  // values of later calls.
  std::uint64_t value = w.next_random++;
  if (!w.randoms.empty()) {
    value = w.randoms.front();
    w.randoms.erase(w.randoms.begin());
  }
  // One value serves the whole call, highest byte first, with zeros after the eighth byte. For the
  // value 0x0102 and 16 bytes, bytes 6 and 7 are 1 and 2 and the rest are 0; a 4-byte request gets
  // only the upper half, here all zeros.
  for (ULONG i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(i < 8 ? value >> (8 * (7 - i)) : 0);
  return 0;
}

}  // namespace win
