// The file calls of the in-memory Windows: opening, attributes, renaming,
// directory searches and closing handles.
#include <cstring>
#include <string>

#include "tests/host/fake_state.h"

namespace {

using namespace fake::detail;
using namespace win;

std::string dec(std::uint64_t v) { return std::to_string(v); }

// A null path becomes an empty string, since building a std::u16string straight from a null
// pointer is undefined. The calls below can therefore log and look up their path arguments without
// testing them first.
std::u16string text_of(const char16_t* s) { return s == nullptr ? std::u16string() : std::u16string(s); }

// Lets a failing call set the last error and return its failure value in one statement. T follows
// the argument, so the same helper yields FALSE, INVALID_HANDLE_VALUE or a DWORD such as
// INVALID_FILE_ATTRIBUTES.
template <class T>
T failed(DWORD code, T value) {
  set_last_error(code);
  return value;
}

// The subject under which a handle's calls are logged.
std::u16string handle_subject(HANDLE h) {
  // Callers build this subject before they check the handle, so an unknown handle has to give an
  // empty subject here and leave the reporting to them.
  const HandleEntry* e = find_handle(h);
  if (e == nullptr) return {};
  if (e->file) return describe_node(*e->file->node);
  if (e->search) return e->search->subject;
  return fake::utf16(fake::describe_handle(h));
}

// Matches a whole name against a pattern, ignoring case through fold, without recursion. It
// remembers only the latest star: on a mismatch that star takes one more character and matching
// resumes behind it. For "a*c" and "abcc" the star first takes "b", the "c" matches too early, the
// star then takes "bc", and the last "c" ends both strings.
bool glob(std::u16string_view pattern, std::u16string_view name) {
  // "*.*" has to match names without a dot as well, which a literal reading of the dot would
  // refuse.
  if (pattern == u"*.*") pattern = u"*";
  std::size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      // mark is where the star's share of the name ends; it starts out empty, so a star may match
      // nothing.
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // The name is used up here. Anything left in the pattern but trailing stars needs a character
  // that is not there, so "ab?" does not match "ab".
  return p == pattern.size();
}

// The name is passed apart from the node because "." and ".." list a directory under a name that
// is not its own. The size and attributes are copied, so an entry keeps the values of the moment
// it was made.
FindEntry entry_of(const Node& node, std::u16string name) {
  return FindEntry{attributes_of(node), node.reparse_tag, node.body->content.size(), std::move(name), node.short_name};
}

void fill(WIN32_FIND_DATAW* data, const FindEntry& e) {
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = e.attributes;
  // The 64-bit size is split over two DWORDs: 0x100000005 gives 1 in the high half and 5 in the
  // low one.
  data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(e.size);
  // dwReserved0 carries the tag only for reparse points; for other entries it stays zero from the
  // reset above.
  if (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) data->dwReserved0 = e.reparse_tag;
  // cFileName has 260 units, so at most 259 are copied to leave room for the terminator. The short
  // name below is held to 13 of its 14 units for the same reason.
  const std::size_t n = std::min<std::size_t>(e.name.size(), 259);
  std::memcpy(data->cFileName, e.name.data(), n * sizeof(char16_t));
  data->cFileName[n] = 0;
  const std::size_t s = std::min<std::size_t>(e.short_name.size(), 13);
  std::memcpy(data->cAlternateFileName, e.short_name.data(), s * sizeof(char16_t));
  data->cAlternateFileName[s] = 0;
}

// Recognises the two prefixes that mark a path to be taken literally. find_first neither expands
// such a path nor holds it to the 260 limit.
bool is_verbatim(std::u16string_view p) {
  return p.size() >= 4 && (p.substr(0, 4) == u"\\\\?\\" || p.substr(0, 4) == u"\\??\\");
}

// A node counts as lying within itself, which lets MoveFileExW refuse a directory's move directly
// into itself with the same test as a move further down.
bool within(const Node* node, const Node* ancestor) {
  for (; node != nullptr; node = node->parent) {
    if (node == ancestor) return true;
  }
  return false;
}

}  // namespace

namespace win {

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  const std::string args =
      "access=" + hex(access) + " share=" + hex(share) + " disposition=" + dec(disposition) + " flags=" + hex(flags);
  if (enter("CreateFileW", text_of(path), args)) return INVALID_HANDLE_VALUE;
  constexpr DWORD kCreateNew = 1, kOpenAlways = 4;
  if (disposition != OPEN_EXISTING && disposition != kCreateNew && disposition != kOpenAlways) {
    return failed(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  // Links are followed unless the caller asks for the reparse point itself, so the same path can
  // open either the link or its target.
  Lookup l = lookup(text_of(path), (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0);
  bool created = false;
  // A file is created only when the last component alone is missing and its parent is a directory.
  // A trailing separator names a directory, so "C:\A\new\" creates nothing and falls through to
  // the lookup error.
  if (l.error == ERROR_FILE_NOT_FOUND && disposition != OPEN_EXISTING && l.parent && l.parent->directory &&
      !l.trailing_separator) {
    if (l.parent->deny_open) return failed(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    if (const DWORD full = room_for_entry(*l.parent)) return failed(full, INVALID_HANDLE_VALUE);
    l.node = new_child(*l.parent, l.last_name, false);
    l.error = 0;
    created = true;
    // The new entry is noted as a pending change, not a written-through one, so a power loss may
    // still take the file away even when its data was flushed.
    note_metadata(false);
  }
  if (l.error != 0) return failed(l.error, INVALID_HANDLE_VALUE);
  if (!created && disposition == kCreateNew) return failed(80u, INVALID_HANDLE_VALUE);  // ERROR_FILE_EXISTS
  const auto& node = l.node;
  if (l.trailing_separator && !node->directory) return failed(123, INVALID_HANDLE_VALUE);
  if (node->deny_open) return failed(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // A directory opens only with backup semantics and without write access; lacking either
  // condition the call is denied.
  if (node->directory && ((flags & FILE_FLAG_BACKUP_SEMANTICS) == 0 || wants_write(access))) {
    return failed(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  if (!node->directory && node->read_only && wants_write(access)) {
    return failed(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  // Both directions matter here: the access asked for and the sharing offered are weighed against
  // the handles already open on the node. It comes before add_handle, so a refused open leaves no
  // handle behind.
  if (share_conflict(node, access, share, true)) return failed(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  HandleEntry entry;
  entry.kind = HandleKind::File;
  entry.file = std::make_shared<FileOpen>(FileOpen{node, access, share});
  const HANDLE handle = add_handle(std::move(entry));
  // OPEN_ALWAYS succeeds either way, so the last error is the caller's means to tell a new file
  // (0) from one that was there (183). The other dispositions leave the last error alone on
  // success.
  if (disposition == kOpenAlways) set_last_error(created ? 0u : 183u);  // ERROR_ALREADY_EXISTS
  return handle;
}

BOOL CloseHandle(HANDLE handle) {
  // The fault is kept and not acted on at once: the handle is still closed, and only the result
  // says FALSE. A test that injects a failed close therefore does not leave the handle open.
  const auto fault = enter("CloseHandle", handle_subject(handle), "handle=" + hex(handle_value(handle)));
  if (handle == INVALID_HANDLE_VALUE) return fault ? FALSE : TRUE;  // the current-process pseudo handle
  HandleEntry* e = find_handle(handle);
  // Search handles belong to FindClose. Closing one here is reported as a problem and leaves it
  // open; a null handle fails too, but without a report.
  if (e == nullptr || e->original == HandleKind::Find) {
    if (handle != nullptr)
      problem("CloseHandle on " + (e ? fake::describe_handle(handle) : "a handle that is not open"));
    return failed(ERROR_INVALID_HANDLE, FALSE);
  }
  // This copy must be taken before the erase, which destroys the entry e points to. Afterwards a
  // use count of 1 means that this local is the last owner, so no other handle keeps the job
  // alive.
  const std::shared_ptr<Job> job = e->job;
  world().handles.erase(handle_value(handle));
  if (job && job.use_count() == 1 && (job->limit_flags & 0x2000) != 0) {
    // The job's last handle closed, and it ends its processes with it
    // (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).
    for (const DWORD id : job->processes) {
      world().suspended.erase(id);
      // Only a process that was still running is entered as terminated, so one that had already
      // ended keeps the result recorded for it.
      if (world().running.erase(id) != 0) world().terminated[id] = 0;
    }
  }
  return fault ? FALSE : TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  if (enter("GetFileInformationByHandle", handle_subject(file), "")) return FALSE;
  const HandleEntry* e = find_handle(file);
  if (e == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  // The handle is open but has no file behind it. An entry with a stream number gets error 1,
  // other kinds count as an invalid handle.
  if (!e->file) return failed(e->stream >= 0 ? 1u : ERROR_INVALID_HANDLE, FALSE);
  const Node& node = *e->file->node;
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = attributes_of(node);
  info->dwVolumeSerialNumber = node.volume_serial;
  const FileBody& body = *node.body;
  info->ftLastWriteTime = FILETIME{static_cast<DWORD>(body.write_time), static_cast<DWORD>(body.write_time >> 32)};
  info->nFileSizeHigh = static_cast<DWORD>(body.content.size() >> 32);
  info->nFileSizeLow = static_cast<DWORD>(body.content.size());
  info->nNumberOfLinks = 1;
  info->nFileIndexHigh = static_cast<DWORD>(body.index >> 32);
  info->nFileIndexLow = static_cast<DWORD>(body.index);
  return TRUE;
}

// Each class checks the buffer size before it copies, so a short buffer fails with nothing
// written. The structure is filled locally and copied with memcpy, because info is an untyped
// buffer.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, void* info, DWORD size) {
  if (enter("GetFileInformationByHandleEx", handle_subject(file), "class=" + dec(cls) + " size=" + dec(size))) {
    return FALSE;
  }
  const HandleEntry* e = find_handle(file);
  if (e == nullptr || !e->file) return failed(ERROR_INVALID_HANDLE, FALSE);
  const Node& node = *e->file->node;
  const FileBody& body = *node.body;
  switch (cls) {
    case FileAttributeTagInfo: {
      if (size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return failed(24u, FALSE);  // ERROR_BAD_LENGTH
      FILE_ATTRIBUTE_TAG_INFO tag{attributes_of(node), node.reparse_tag};
      std::memcpy(info, &tag, sizeof tag);
      return TRUE;
    }
    case FileBasicInfo: {
      if (size < sizeof(FILE_BASIC_INFO)) return failed(24u, FALSE);
      FILE_BASIC_INFO basic{};
      basic.LastWriteTime = static_cast<std::int64_t>(body.write_time);
      basic.FileAttributes = attributes_of(node);
      std::memcpy(info, &basic, sizeof basic);
      return TRUE;
    }
    case FileStandardInfo: {
      if (size < sizeof(FILE_STANDARD_INFO)) return failed(24u, FALSE);
      FILE_STANDARD_INFO standard{};
      standard.EndOfFile = static_cast<std::int64_t>(body.content.size());
      // Allocation equals the content length: the fake has no clusters to round up to, so 5 bytes
      // report 5 in both fields.
      standard.AllocationSize = standard.EndOfFile;
      standard.NumberOfLinks = 1;
      standard.Directory = node.directory ? 1 : 0;
      std::memcpy(info, &standard, sizeof standard);
      return TRUE;
    }
  }
  return failed(ERROR_INVALID_PARAMETER, FALSE);
}

NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* info, ULONG size,
                                FILE_INFORMATION_CLASS cls) {
  // Every return goes through this lambda, so the status block and the returned code cannot
  // disagree. Failures carry a length of 0, success the number of bytes copied.
  const auto done = [status](NTSTATUS code, std::uintptr_t length) {
    status->Status = code;
    status->Information = length;
    return code;
  };
  // This call reports by NTSTATUS, so the Win32 code that enter hands back is translated before it
  // is returned.
  if (auto code = enter("NtQueryInformationFile", handle_subject(file), "class=" + dec(cls) + " size=" + dec(size))) {
    return done(status_for(*code), 0);
  }
  const HandleEntry* e = find_handle(file);
  if (e == nullptr || !e->file) return done(status_for(ERROR_INVALID_HANDLE), 0);
  if (cls != FileInternalInformation) return done(static_cast<NTSTATUS>(0xC0000003), 0);  // STATUS_INVALID_INFO_CLASS
  if (size < sizeof(FILE_INTERNAL_INFORMATION)) {
    return done(static_cast<NTSTATUS>(0xC0000004), 0);  // STATUS_INFO_LENGTH_MISMATCH
  }
  // The index comes from the body, which hard links to one file share, so two names of that file
  // give the same number.
  const FILE_INTERNAL_INFORMATION internal{static_cast<std::int64_t>(e->file->node->body->index)};
  std::memcpy(info, &internal, sizeof internal);
  return done(0, sizeof internal);
}

DWORD GetFileAttributesW(const char16_t* path) {
  if (enter("GetFileAttributesW", text_of(path), "")) return INVALID_FILE_ATTRIBUTES;
  // The lookup does not follow a link in the last place, so a reparse point reports its own
  // attributes and not those of its target.
  const Lookup l = lookup(text_of(path), false);
  if (l.error != 0) return failed(l.error, INVALID_FILE_ATTRIBUTES);
  // "C:\A\a\" asks for a directory; when a is a plain file the name itself is wrong, hence 123 and
  // not a missing file.
  if (l.trailing_separator && !l.node->directory) return failed(123, INVALID_FILE_ATTRIBUTES);
  return attributes_of(*l.node);
}

// Every check comes before the first change to the tree, so a refused rename leaves both names as
// they were. Neither lookup follows a final link: renaming a link moves the link, and replacing
// one replaces the link.
BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  if (enter("MoveFileExW", text_of(from), "flags=" + hex(flags), text_of(to))) return FALSE;
  const Lookup src = lookup(text_of(from), false);
  if (src.error != 0) return failed(src.error, FALSE);
  if (src.node->root || src.node->parent == nullptr) return failed(ERROR_ACCESS_DENIED, FALSE);
  const Lookup dst = lookup(text_of(to), false);
  // A missing last component is the normal case for a new name. Other errors, such as a missing
  // directory on the way, end the call.
  if (dst.error != 0 && dst.error != ERROR_FILE_NOT_FOUND) return failed(dst.error, FALSE);
  if (!dst.parent) return failed(ERROR_ACCESS_DENIED, FALSE);                           // a volume root
  if (src.node->volume_serial != dst.parent->volume_serial) return failed(17u, FALSE);  // ERROR_NOT_SAME_DEVICE
  constexpr DWORD kDelete = 0x10000;
  constexpr DWORD kWriteThrough = 0x8;  // MOVEFILE_WRITE_THROUGH
  // Renaming needs delete access, so a handle opened without delete sharing blocks it. A held
  // source gives a sharing violation, whereas a held target further down gives access denied.
  if (share_conflict(src.node, kDelete, kShareAll, false)) return failed(ERROR_SHARING_VIOLATION, FALSE);
  Node& parent = *dst.parent;
  auto& siblings = parent.children;
  const bool replacing = dst.error == 0;
  if (replacing) {
    // Lookup ignores case, so renaming "a.dll" to "A.DLL" finds the source itself as the target.
    // This must come before the test for MOVEFILE_REPLACE_EXISTING, or such a rename would fail as
    // already existing.
    if (dst.node == src.node) {  // a change of case only
      src.node->name = dst.last_name;
      note_metadata((flags & kWriteThrough) != 0);
      return TRUE;
    }
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return failed(183u, FALSE);  // ERROR_ALREADY_EXISTS
    if (dst.node->directory || src.node->directory || dst.node->read_only ||
        share_conflict(dst.node, kDelete, kShareAll, false)) {
      return failed(ERROR_ACCESS_DENIED, FALSE);
    }
  }
  // Moving C:\A to C:\A\B\C would hang the directory below itself and cut the whole branch off
  // from the root.
  if (src.node->directory && within(&parent, src.node.get())) return failed(ERROR_ACCESS_DENIED, FALSE);
  // Nothing can fail from here on. The source leaves its old listing first; the target's position
  // is searched for only afterwards, because within one directory the erase shifts the entries
  // behind it.
  auto moving = src.node;
  std::erase(moving->parent->children, moving);
  if (replacing) {
    // The renamed entry takes the replaced one's place in the listing.
    *std::find(siblings.begin(), siblings.end(), dst.node) = moving;
    dst.node->parent = nullptr;
  } else {
    siblings.push_back(moving);
  }
  moving->parent = &parent;
  // The new name is taken as the caller spelled it, including its case.
  moving->name = dst.last_name;
  // FAT derives a file's index from where its directory entry lies.
  if (on_fat_volume(*moving)) moving->body->index = world().next_index++;
  // With MOVEFILE_WRITE_THROUGH this rename and the changes still pending before it become
  // durable; without the flag it joins the pending ones.
  note_metadata((flags & kWriteThrough) != 0);
  return TRUE;
}

namespace {

// FindFirstFileW, and FindFirstFileExW at the basic level (`basic`: no
// short names), logged under `call`.
HANDLE find_first(const char* call, const char16_t* pattern, WIN32_FIND_DATAW* data, bool basic) {
  const std::u16string raw = text_of(pattern);
  if (enter(call, raw, "")) return INVALID_HANDLE_VALUE;
  if (raw.empty()) return failed(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  const bool verbatim = is_verbatim(raw);
  const std::u16string p = verbatim ? raw : full_path(raw);
  // The terminator counts towards the limit, so a pattern of 259 characters passes and one of 260
  // fails unless long paths are on.
  if (!verbatim && !world().long_paths && p.size() + 1 > 260) {
    return failed(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  const std::size_t split = p.rfind(u'\\');
  if (split == std::u16string::npos) return failed(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  const std::u16string name = p.substr(split + 1);
  if (name.empty()) return failed(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  // The directory part keeps its backslash, so "C:\*" looks up "C:\" and not "C:". Wildcards are
  // thus honoured in the last component alone.
  const Lookup dir = lookup(p.substr(0, split + 1), true, false);
  if (dir.error != 0) {
    // What is missing here is the directory searched, not the file looked for, so the error is
    // changed to say so.
    return failed(dir.error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : dir.error, INVALID_HANDLE_VALUE);
  }
  if (!dir.node->directory) return failed(267u, INVALID_HANDLE_VALUE);  // ERROR_DIRECTORY
  if (dir.node->deny_listing) return failed(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  auto search = std::make_shared<Search>();
  search->subject = raw;
  if (name.find_first_of(u"*?") != std::u16string::npos) {
    // A volume root lists no "." and "..". Elsewhere they pass through the same pattern test as
    // other names, so "*" finds them and "*.dll" does not.
    if (!dir.node->root) {
      for (const char16_t* dots : {u".", u".."}) {
        if (glob(name, dots)) search->entries.push_back(entry_of(*dir.node, dots));
      }
    }
    for (const auto& child : dir.node->children) {
      if (glob(name, child->name)) search->entries.push_back(entry_of(*child, child->name));
    }
  } else if (auto child = find_child(*dir.node, name)) {
    search->entries.push_back(entry_of(*child, child->name));
  }
  // A search without matches fails at once, which also guarantees that entries[0] exists below.
  if (search->entries.empty()) return failed(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  if (basic) {
    for (FindEntry& e : search->entries) e.short_name.clear();
  }
  fill(data, search->entries[0]);
  // Entry 0 has just been handed out, so FindNextFileW continues with the second.
  search->next = 1;
  HandleEntry entry;
  entry.kind = HandleKind::Find;
  entry.search = std::move(search);
  return add_handle(std::move(entry));
}

}  // namespace

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  return find_first("FindFirstFileW", pattern, data, false);
}

HANDLE FindFirstFileExW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  return find_first("FindFirstFileExW", pattern, data, true);
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
  if (enter("FindNextFileW", handle_subject(handle), "")) return FALSE;
  HandleEntry* e = find_handle(handle);
  if (e == nullptr || !e->search) return failed(ERROR_INVALID_HANDLE, FALSE);
  Search& s = *e->search;
  // The position does not move at the end, so repeated calls keep giving ERROR_NO_MORE_FILES until
  // the search is closed.
  if (s.next >= s.entries.size()) return failed(ERROR_NO_MORE_FILES, FALSE);
  fill(data, s.entries[s.next++]);
  return TRUE;
}

// The counterpart of CloseHandle's check: only a handle that began as a search may be closed here.
// As there, an injected fault changes the result but the handle is closed all the same.
BOOL FindClose(HANDLE handle) {
  const auto fault = enter("FindClose", handle_subject(handle), "handle=" + hex(handle_value(handle)));
  HandleEntry* e = find_handle(handle);
  if (e == nullptr || e->original != HandleKind::Find) {
    problem("FindClose on " + (e ? fake::describe_handle(handle) : "a handle that is not open"));
    return failed(ERROR_INVALID_HANDLE, FALSE);
  }
  world().handles.erase(handle_value(handle));
  return fault ? FALSE : TRUE;
}

DWORD GetFullPathNameW(const char16_t* path, DWORD size, char16_t* buffer) {
  const std::u16string raw = text_of(path);
  if (enter("GetFullPathNameW", raw, "size=" + dec(size))) return 0;
  // A test's script replaces the whole answer, so it can return lengths that the code below would
  // not give.
  if (world().full_path_script) return world().full_path_script(buffer, size);
  const std::u16string full = full_path(raw);
  if (full.empty()) return failed(123u, DWORD{0});
  // The two lengths count differently: one too small a buffer gets the size needed with the
  // terminator, success the length without it. "C:\A" returns 5 for a size of 4 and leaves the
  // buffer untouched, and 4 for a size of 5.
  if (full.size() + 1 > size) return static_cast<DWORD>(full.size() + 1);
  std::memcpy(buffer, full.data(), full.size() * sizeof(char16_t));
  buffer[full.size()] = 0;
  return static_cast<DWORD>(full.size());
}

}  // namespace win
