#include "tests/windows/harness.h"

#include <algorithm>
#include <atomic>
#include <cwctype>

namespace harness {

namespace {

// Starts with room for 512 characters. When the value does not fit, GetEnvironmentVariableW
// returns the size needed including the terminator, so the buffer grows to that and the loop asks
// again; on success it returns the length without the terminator. An unset variable and an empty
// one both give an empty string.
std::wstring environment_value(const wchar_t* name) {
  std::wstring value(512, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

// Takes everything before the last separator of the executable's own path. If the path cannot be
// obtained the result is empty, and join() then yields the bare program name.
std::wstring own_directory() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// A non-empty environment variable wins and is used as it stands; otherwise the program is
// expected beside the running test executable. Whether the file exists is not checked here, so a
// wrong path shows up later as a failed copy.
std::wstring built_program(const wchar_t* variable, const wchar_t* name) {
  std::wstring path = environment_value(variable);
  return path.empty() ? join(own_directory(), name) : path;
}

std::wstring parent_of(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// One removal pass, depth first, with no waiting. A path whose attributes cannot be read counts as
// already gone, which lets remove_tree() repeat the pass over a partly removed tree.
bool remove_once(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  // DeleteFileW refuses read-only files, so the attribute is cleared first.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  // A link to a directory is removed itself; what it points at is left alone.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    bool all = true;
    // The recursive call stands before "&& all" so that it runs even after an earlier entry
    // failed. One locked file then does not keep its siblings from being removed in this pass.
    for (const std::wstring& name : list_dir(path)) all = remove_once(join(path, name)) && all;
    return RemoveDirectoryW(path.c_str()) != 0 && all;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return remove_dir_link(path);
  return DeleteFileW(path.c_str()) != 0;
}

// The inherited environment with the run's changes applied, as a block for
// CreateProcessW.
std::wstring environment_block(const RunOptions& options) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one, so each step skips the
    // string and its terminator.
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  auto same_name = [](const std::wstring& entry, const std::wstring& name) {
    // Entries such as "=C:=C:\dir" begin with '='; their name runs to the second one.
    const std::size_t eq = entry.find(L'=', 1);
    // Comparing lengths first also rejects entries without a second '=' position, since npos
    // cannot equal a name's length. For "PATH=x" the '=' is at 4, so only four-character names go
    // on to the comparison, which ignores case as Windows does for variable names.
    if (eq != name.size()) return false;
    return CompareStringOrdinal(entry.c_str(), static_cast<int>(eq), name.c_str(), static_cast<int>(name.size()),
                                TRUE) == CSTR_EQUAL;
  };
  // Changes apply in order: the old entry is erased before the new one is added, so no name
  // appears twice and a later change to the same name replaces an earlier one.
  for (const auto& [name, value] : options.environment) {
    // The capture "&n = name" is needed because C++17 does not let a lambda capture a structured
    // binding directly.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&same_name, &n = name](const std::wstring& e) { return same_name(e, n); }),
                  entries.end());
    if (value) entries.push_back(name + L"=" + *value);
  }
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  // An extra null after the last entry's own terminator marks the end of the block.
  block += L'\0';
  return block;
}

// One end of an output pipe, read without blocking.
struct PipeReader {
  Handle read_end;
  std::string* sink = nullptr;
  bool closed = false;

  // Takes what is there; true when something was read or the pipe closed.
  bool poll() {
    if (closed) return false;
    DWORD available = 0;
    if (!PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr)) {
      closed = true;
      return true;
    }
    if (available == 0) return false;
    char buffer[4096];
    DWORD got = 0;
    const DWORD want = std::min<DWORD>(available, sizeof buffer);
    if (!ReadFile(read_end.get(), buffer, want, &got, nullptr)) {
      closed = true;
      return true;
    }
    sink->append(buffer, got);
    return true;
  }
};

// CreatePipe makes both ends inheritable, so the read end is made private again afterwards and the
// child receives just the write end. Both handles have owners before that last step, so its
// failure leaks nothing.
bool make_pipe(PipeReader& reader, Handle& write_end, std::string* sink) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return false;
  reader.read_end = Handle(r);
  write_end = Handle(w);
  reader.sink = sink;
  return SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

// The first conversion call measures and the second fills. Lengths are passed explicitly, so
// embedded nulls survive and no terminator is counted. Empty text returns early because the API
// treats a length of zero as an error.
std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Measures and then fills, as utf8() does, with the same early return for empty text.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A separator is added only when `dir` is non-empty and does not already end in a slash of either
// kind: "a" and "b" give "a\b", "a/" and "b" give "a/b", and an empty `dir` gives "b".
std::wstring join(std::wstring_view dir, std::wstring_view name) {
  std::wstring out(dir);
  if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out += L'\\';
  out += name;
  return out;
}

std::wstring updater_exe() { return built_program(L"UPDATE_EXE", L"update.exe"); }
std::wstring standin_exe() { return built_program(L"STANDIN_EXE", L"mirn.exe"); }
std::wstring built_beside(const wchar_t* name) { return join(own_directory(), name); }

// Reads the whole file again on each round, so a needle that arrives in two separate writes is
// still found. The deadline is checked after the read, so even a zero timeout gets one attempt,
// and a file that does not exist yet just means another round.
bool wait_for_text(const std::wstring& file, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto text = read_file(file);
    if (text && text->find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(10);
  }
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> read_file(const std::wstring& path) {
  // Sharing read, write and delete lets this open a file that another program is still writing,
  // which the polling in wait_for_text() depends on.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::nullopt;
  std::string content;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
  return content;
}

// A bare file name has no parent, so directory creation is skipped for it. The file is opened
// without sharing, so the call fails while another program has it open.
bool write_file(const std::wstring& path, std::string_view content) {
  const std::wstring parent = parent_of(path);
  if (!parent.empty() && !is_directory(parent) && !make_dirs(parent)) return false;
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  DWORD written = 0;
  return WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
         written == content.size();
}

// Works upwards until it meets an existing directory, then creates on the way back. For "C:\a\b"
// with only "C:\" present it makes "C:\a" and then "C:\a\b".
bool make_dirs(const std::wstring& path) {
  if (path.empty() || is_directory(path)) return true;
  const std::wstring parent = parent_of(path);
  if (!parent.empty() && parent != path && !make_dirs(parent)) return false;
  // An existing directory can turn up here with a trailing slash: for "a\b\" the recursion has
  // just created the parent "a\b", which is the same directory.
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Repeats whole passes 50 ms apart, each continuing with what the previous one left. The deadline
// is checked after a failed pass, so a patience of zero still makes one attempt.
bool remove_tree(const std::wstring& path, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!remove_once(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(50);
  }
  return true;
}

// A directory that cannot be searched gives an empty list, just like an empty directory, so
// callers who need to tell them apart must check is_directory() first.
std::vector<std::wstring> listing_order(const std::wstring& path) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(join(path, L"*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return names;
}

std::vector<std::wstring> list_dir(const std::wstring& path) {
  std::vector<std::wstring> names = listing_order(path);
  std::sort(names.begin(), names.end());
  return names;
}

// Detects Wine by an export that its ntdll has and the Windows one lacks.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

// Wine's exports for reaching the Unix side; absent on Windows.
using UnixSpawn = LONG(CDECL*)(char* const argv[], int wait);
using UnixFileName = char*(CDECL*)(const WCHAR* dos_name);

template <class Function>
Function export_of(const wchar_t* module, const char* name) {
  const HMODULE m = GetModuleHandleW(module);
  const FARPROC proc = m ? GetProcAddress(m, name) : nullptr;
  // Through the generic function type, which any function pointer may take.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

// The converted name is allocated on the process heap, so it is copied and then freed with
// HeapFree. Trailing slashes are dropped, leaving "/" itself intact, because "/d/link/" would
// refer to the directory behind a link instead of the link.
std::optional<std::string> unix_path(const std::wstring& path) {
  const auto convert = export_of<UnixFileName>(L"kernel32.dll", "wine_get_unix_file_name");
  if (convert == nullptr) return std::nullopt;
  char* name = convert(path.c_str());
  if (name == nullptr) return std::nullopt;
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Runs a Unix program to its end; false when it could not be run or failed.
bool unix_run(std::vector<std::string> args) {
  const auto spawn = export_of<UnixSpawn>(L"ntdll.dll", "__wine_unix_spawnvp");
  if (spawn == nullptr) return false;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return spawn(argv.data(), 1) == 0;
}

bool unix_symlink(const std::wstring& link, const std::wstring& target) {
  const std::optional<std::string> from = unix_path(link);
  const std::optional<std::string> to = unix_path(target);
  // ln expects the target before the link name, hence `to` ahead of `from`. The final exists()
  // confirms that the link is visible from the Windows side as well.
  return from && to && unix_run({"/bin/ln", "-s", *to, *from}) && exists(link);
}

}  // namespace

// Wine's RemoveDirectoryW on a symlink removes the directory it points at
// (when that is empty) and leaves the link, so there the link is unlinked on
// the Unix side.
bool remove_dir_link(const std::wstring& path) {
  if (!under_wine()) return RemoveDirectoryW(path.c_str()) != 0;
  const std::optional<std::string> name = unix_path(path);
  // "rm -f" also succeeds when there is nothing to remove, so the result is confirmed by checking
  // that the path is gone.
  return name && unix_run({"/bin/rm", "-f", *name}) && !exists(path);
}

std::string non_ascii_name_problem(std::wstring_view path) {
  if (std::all_of(path.begin(), path.end(), [](wchar_t c) { return c < 0x80; }) || !under_wine()) return {};
  // A name beyond ASCII that Wine can map says that it can map them all;
  // the probe need not exist.
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH || unix_path(join(std::wstring(temp, n), L"caf\u00e9 \U0001F600"))) return {};
  std::string locale;
  for (const wchar_t* name : {L"LC_ALL", L"LC_CTYPE", L"LANG"}) {
    const std::wstring value = environment_value(name);
    locale += (locale.empty() ? "" : ", ") + utf8(name) + (value.empty() ? " unset" : "=" + utf8(value));
  }
  return "Wine cannot make this name here: it needs a UTF-8 locale to make files with non-ASCII names "
         "(LANG=C.UTF-8; scripts/wine-env.sh and the ctest environment set LC_ALL=C.UTF-8), and this process has " +
         locale;
}

bool make_dir_link(const std::wstring& link, const std::wstring& target) {
  if (under_wine()) return unix_symlink(link, target);
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // The first try asks for a link without administrator rights. Windows versions that do not know
  // this flag reject the call, so it is repeated without it.
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged)) return true;
  return CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
}

// The directory name joins process id, tick count and a counter, for example "4242-98765-0" then
// "4242-98765-1". The id separates test processes running in parallel, and the counter separates
// directories made within one tick. Each later step runs only if the earlier ones succeeded, so
// ok() covers them together.
InstallDir::InstallDir(const InstallOptions& options) {
  static std::atomic<unsigned> counter{0};
  std::wstring base = options.base;
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    base = join(std::wstring(temp, n), L"update-tests");
  }
  dir_ = join(base, std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) + L"-" +
                        std::to_wstring(counter++));
  ok_ = make_dirs(dir_);
  if (ok_ && options.with_updater) ok_ = CopyFileW(updater_exe().c_str(), updater().c_str(), TRUE) != 0;
  if (ok_ && options.with_standin) ok_ = add_standin(options.standin_name);
}

// Runs even when the constructor's steps failed, so a half-filled directory is removed too. It can
// block for remove_tree()'s default patience of ten seconds if something still holds a file, and
// the outcome is not reported.
InstallDir::~InstallDir() { remove_tree(dir_); }

// Creates missing parents and replaces an existing file, so it can be called again for the same
// name.
bool InstallDir::add_standin(std::wstring_view relative) const {
  const std::wstring target = path(relative);
  const std::wstring parent = parent_of(target);
  if (!parent.empty() && !make_dirs(parent)) return false;
  return CopyFileW(standin_exe().c_str(), target.c_str(), FALSE) != 0;
}

// Sets up the standard streams, starts the child, then polls both pipes and the process in one
// loop until the child has ended and both pipes are closed, or the timeout passes. A failed start
// leaves `started` false with the error in start_error.
RunResult run(const std::wstring& application, const std::wstring& command_line, const RunOptions& options) {
  RunResult result;
  PipeReader out;
  PipeReader err;
  Handle out_write;
  Handle err_write;
  Handle in_read;
  std::thread feeder;
  // The feeder ends once the child has read everything or ended.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{feeder};

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (options.no_std_handles) {
    // Null handles, and no console for the child to find its own ones in.
    flags |= DETACHED_PROCESS;
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::wstring input_name = options.input_file.empty() ? L"NUL" : options.input_file;
    // Input bytes take precedence over input_file. The write end must not be inherited: a child
    // holding a copy of it would never see the end of its own input.
    if (options.input) {
      HANDLE r = nullptr;
      HANDLE w = nullptr;
      if (!CreatePipe(&r, &w, &inherit, 0) || !SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0)) {
        result.start_error = GetLastError();
        return result;
      }
      in_read = Handle(r);
      // Written while the child reads; the pipe closes when all is written.
      feeder = std::thread([w, bytes = *options.input] {
        const Handle write_end(w);
        for (std::size_t done = 0; done < bytes.size();) {
          DWORD n = 0;
          const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 16));
          if (!WriteFile(write_end.get(), bytes.data() + done, size, &n, nullptr)) break;
          done += n;
        }
      });
    } else {
      in_read = Handle(CreateFileW(input_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr));
    }
    if (!make_pipe(out, out_write, &result.out) || !make_pipe(err, err_write, &result.err)) {
      result.start_error = GetLastError();
      return result;
    }
    startup.hStdInput = in_read.get();
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();
  }

  std::wstring environment = environment_block(options);
  // CreateProcessW may modify the command line, so it gets a writable copy. The program is named
  // separately, which lets the command line be passed on exactly, whatever its first word is.
  std::wstring line = command_line;
  PROCESS_INFORMATION info{};
  const BOOL created =
      CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                     options.current_directory.empty() ? nullptr : options.current_directory.c_str(), &startup, &info);
  if (!created) {
    result.start_error = GetLastError();
    // Needed before returning: `join` is destroyed ahead of in_read, so a feeder blocked on a full
    // pipe would otherwise be waited for while its reader stayed open.
    in_read.reset();  // the feeder's writes fail now
    return result;
  }
  result.started = true;
  const auto started_at = std::chrono::steady_clock::now();
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Only the child (and what it starts) may hold the write ends now, so the
  // pipes close when the last of them ends.
  out_write.reset();
  err_write.reset();
  // Without this the feeder could block for good after a child that ended without reading all its
  // input, because this process would still hold a read end.
  in_read.reset();
  if (options.no_std_handles) {
    out.closed = true;
    err.closed = true;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool ended = false;
  for (;;) {
    // Both pipes are read on every round.
    const bool out_progressed = out.poll();
    // Polled into its own variable because "out.poll() || err.poll()" would skip stderr whenever
    // stdout had data, and a child blocked on a full stderr pipe would stall.
    const bool err_progressed = err.poll();
    const bool progressed = out_progressed || err_progressed;
    if (!ended) {
      ended = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
      if (ended) {
        result.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
      }
    }
    if (ended && out.closed && err.closed) break;
    // Also reached when the child has ended but a process it started still holds an output pipe.
    // Then nothing is killed, timed_out is set, and the child's own exit code and elapsed time are
    // kept.
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      if (!ended) {
        TerminateProcess(process.get(), 0xDEAD);
        // TerminateProcess only starts the termination; the wait lets it finish, so that the exit
        // code read below is 0xDEAD and not the still-active status.
        WaitForSingleObject(process.get(), 10000);
        result.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
      }
      break;
    }
    // Sleeps only when neither pipe moved, so heavy output is drained at full speed and an idle
    // wait does not spin.
    if (!progressed) Sleep(1);
  }
  GetExitCodeProcess(process.get(), &result.exit_code);
  return result;
}

// Polls until the file exists, then reads it once as UTF-16 "name=value" entries separated by
// nulls. Bytes that do not fill a whole character are dropped, so 7 bytes give 3 characters.
std::optional<Record> wait_for_record(const std::wstring& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Sleep(10);
  }
  const std::optional<std::string> bytes = read_file(path);
  if (!bytes) return std::nullopt;
  std::wstring text(bytes->size() / sizeof(wchar_t), L'\0');
  std::copy(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(text.size() * sizeof(wchar_t)),
            reinterpret_cast<char*>(text.data()));
  Record record;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(L'\0', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring entry = text.substr(start, end - start);
    const std::size_t eq = entry.find(L'=');
    // Splits at the first '=', so a value may contain more of them: "a=b=c" gives the name "a" and
    // the value "b=c". Entries without '=' are skipped, and a repeated name keeps its last value.
    if (eq != std::wstring::npos) record[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return record;
}

HeldFile::HeldFile(const std::wstring& path, DWORD share, DWORD access)
    : handle_(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
  if (!handle_.valid()) error_ = GetLastError();
}

ReleaseLater::ReleaseLater(HeldFile file, std::chrono::milliseconds delay)
    : thread_([held = std::move(file), delay]() mutable {
        std::this_thread::sleep_for(delay);
        held.release();
      }) {}

ReleaseLater::~ReleaseLater() {
  // A std::thread destroyed while still joinable ends the program, so the join is required; it can
  // take up to the remaining delay.
  if (thread_.joinable()) thread_.join();
}

}  // namespace harness
