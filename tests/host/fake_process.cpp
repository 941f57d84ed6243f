// The process side of the in-memory Windows: the program's own properties,
// environment, modules and message texts, errors, and the runtime's exits.
#include <cstring>
#include <string>

#include "tests/host/fake_state.h"

namespace {

using namespace fake::detail;
using namespace win;

// GetModuleHandleW gives this value for a null name, and GetModuleFileNameW takes it, like a null
// handle, to mean the program itself.
constexpr std::uintptr_t kExeModule = 0x140000000;

// A null name becomes an empty string, because building a string from a null pointer is undefined.
std::u16string text_of(const char16_t* s) { return s == nullptr ? std::u16string() : std::u16string(s); }

// Copies a string as the "buffer too small: required size with NUL" calls do.
DWORD copy_out(const std::u16string& text, char16_t* buffer, DWORD size) {
  // The text and its NUL must both fit: "full" with size 4 gives 5 and leaves the buffer
  // untouched, so a null buffer with size 0 can ask for the size.
  if (text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  // The length leaves out the NUL, so an empty text returns 0 without touching the last error.
  // That is how a caller tells it from a failure.
  return static_cast<DWORD>(text.size());
}

// Modules are keyed by the folded name. ".dll" is added only when the name holds no dot at all, so
// "ntdll" and "ntdll.dll" share one entry.
std::u16string module_key(std::u16string_view name) {
  std::u16string key = fold(name);
  if (key.find(u'.') == std::u16string::npos) key += u".dll";
  return key;
}

}  // namespace

namespace fake::detail {

// Assigns the defaults without clearing the environment, drive directories or hooks, and needs
// w.next_module to hold its first value already.
void install_process_defaults(World& w) {
  w.current_directory = u"C:\\Users\\tester";
  w.module_file_name = u"C:\\App\\update.exe";
  w.command_line = u"\"C:\\App\\update.exe\"";
  w.system_directory = u"C:\\windows\\system32";
  w.clock = 0;
  // Each module takes the next value, 0x1000000 apart. add_module carries on from the same
  // counter, so handles stay distinct.
  for (const char16_t* m : {u"NTDLL.DLL", u"KERNEL32.DLL"}) {
    w.modules[module_key(m)] = w.next_module;
    w.next_module += 0x1000000;
  }
  // FormatMessageW copies these texts out as they stand: the closing CR LF stays, and so do
  // inserts such as %1.
  w.system_messages = {
      {1, u"Incorrect function.\r\n"},
      {2, u"The system cannot find the file specified.\r\n"},
      {3, u"The system cannot find the path specified.\r\n"},
      {5, u"Access is denied.\r\n"},
      {6, u"The handle is invalid.\r\n"},
      {8, u"Not enough memory resources are available to process this command.\r\n"},
      {17, u"The system cannot move the file to a different disk drive.\r\n"},
      {18, u"There are no more files.\r\n"},
      {32, u"The process cannot access the file because it is being used by another process.\r\n"},
      {33, u"The process cannot access the file because another process has locked a portion of the file.\r\n"},
      {53, u"The network path was not found.\r\n"},
      {87, u"The parameter is incorrect.\r\n"},
      {109, u"The pipe has been ended.\r\n"},
      {112, u"There is not enough space on the disk.\r\n"},
      {122, u"The data area passed to a system call is too small.\r\n"},
      {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {126, u"The specified module could not be found.\r\n"},
      {183, u"Cannot create a file when that file already exists.\r\n"},
      {203, u"The system could not find the environment option that was entered.\r\n"},
      {232, u"The pipe is being closed.\r\n"},
      {267, u"The directory name is invalid.\r\n"},
      {317, u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
      {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
      {1920, u"The file cannot be accessed by the system.\r\n"},
      {1921, u"The name of the file cannot be resolved by the system.\r\n"},
  };
  // Kept apart from the system texts, because FormatMessageW looks here only when it is asked for
  // the module and given NTDLL's handle.
  w.ntdll_messages = {
      {0xC0000005, u"The instruction at 0x%p referenced memory at 0x%p. The memory could not be %s.\r\n"},
      {0xC0000008, u"An invalid HANDLE was specified.\r\n"},
      {0xC0000022,
       u"{Access Denied}\r\nA process has requested access to an object, but has not been granted those access "
       u"rights.\r\n"},
      {0xC0000034, u"Object Name not found.\r\n"},
  };
  w.stack_frames = {
      {0x7FF6A1201A2C, "fatal_stop", "update/fatal.cpp", 88}, {0x7FF6A1203B10, "run_update", "update/run.cpp", 50},
      {0x7FF6A1200F44, "main", "update/main.cpp", 12},        {0x7FF6A1209C80, "__tmainCRTStartup", "", 0},
      {0x7FFB4C2C7344, "BaseThreadInitThunk", "", 0},         {0x7FFB4E4A26B1, "RtlUserThreadStart", "", 0},
  };
}

}  // namespace fake::detail

namespace fake {

using namespace detail;

// Has no visible effect while a module script is set, since GetModuleFileNameW prefers the script
// for the program's own path.
void set_module_file_name(std::u16string_view path) { world().module_file_name = Path(path); }
// The script fills the buffer and chooses the return value itself. An empty function brings the
// stored path back.
void script_module_file_name(std::function<win::DWORD(char16_t*, win::DWORD)> script) {
  world().module_script = std::move(script);
}

void script_full_path_name(std::function<win::DWORD(char16_t*, win::DWORD)> script) {
  world().full_path_script = std::move(script);
}
// nullopt makes GetCommandLineW return null, which differs from an empty command line.
void set_command_line(std::optional<std::u16string> line) { world().command_line = std::move(line); }

// nullopt removes the variable, while an empty string leaves it set with an empty value.
void set_env(std::u16string_view name, std::optional<std::u16string> value) {
  auto& env = world().env;
  if (value) {
    // The folded name is the key and the given spelling is kept beside the value, so setting the
    // name again in another case replaces both.
    env[fold(name)] = {std::u16string(name), std::move(*value)};
  } else {
    env.erase(fold(name));
  }
}

void set_current_directory(std::u16string_view dir) {
  World& w = world();
  w.current_directory = Path(dir);
  // Only a path with a drive letter also moves that drive's own directory. A \\server\share path
  // changes the current directory alone.
  if (dir.size() >= 2 && dir[1] == u':') {
    // Drive keys are upper case: 'd' is 100 and becomes 68, 'D'.
    const char16_t d = dir[0] >= u'a' && dir[0] <= u'z' ? static_cast<char16_t>(dir[0] - 32) : dir[0];
    w.drive_directories[d] = Path(dir);
  }
}

void set_drive_directory(char16_t drive, std::u16string_view dir) {
  const char16_t d = drive >= u'a' && drive <= u'z' ? static_cast<char16_t>(drive - 32) : drive;
  world().drive_directories[d] = Path(dir);
}

void set_system_directory(std::u16string_view dir) { world().system_directory = Path(dir); }
Path current_directory() { return world().current_directory; }

// Adding a module that is already there keeps its handle, so a handle handed out earlier stays
// good.
void add_module(std::u16string_view name) {
  World& w = world();
  if (w.modules.count(module_key(name)) != 0) return;
  w.modules[module_key(name)] = w.next_module;
  w.next_module += 0x1000000;
}

// The counter does not step back, so a module that is removed and added again gets a new handle.
void remove_module(std::u16string_view name) { world().modules.erase(module_key(name)); }

// Goes around enter and leaves the last error alone, so FormatMessageW can use it for its own
// lookup.
win::HMODULE module_handle(std::u16string_view name) {
  auto& m = world().modules;
  auto it = m.find(module_key(name));
  return it == m.end() ? nullptr : reinterpret_cast<win::HMODULE>(it->second);
}

void set_system_message(win::DWORD code, std::u16string text) { world().system_messages[code] = std::move(text); }
void remove_system_message(win::DWORD code) { world().system_messages.erase(code); }
void set_ntdll_message(win::DWORD code, std::u16string text) { world().ntdll_messages[code] = std::move(text); }
void remove_ntdll_message(win::DWORD code) { world().ntdll_messages.erase(code); }

void set_stack_trace(std::vector<win::StackFrame> frames) { world().stack_frames = std::move(frames); }
void on_stack_trace(std::function<void()> hook) { world().stack_trace_hook = std::move(hook); }
bool runtime_started() { return world().runtime_started; }
std::u16string thread_name() { return world().thread_name; }

}  // namespace fake

namespace win {

// Does not pass through enter, so asking for the error cannot be made to fail or change it.
DWORD GetLastError() { return world().last_error; }
void SetLastError(DWORD code) { set_last_error(code); }

DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size) {
  // A true result from enter is an injected failure whose error code is already set; only the
  // failing return value is left to give.
  if (enter("GetModuleFileNameW", {},
            "module=" + hex(reinterpret_cast<std::uintptr_t>(module)) + " size=" + std::to_string(size))) {
    return 0;
  }
  World& w = world();
  std::u16string name = w.module_file_name;
  if (module != nullptr && reinterpret_cast<std::uintptr_t>(module) != kExeModule) {
    name.clear();
    // Searches from handle back to name. The path is the system directory plus the key, so the
    // file name comes back folded.
    for (const auto& [key, value] : w.modules) {
      if (value == reinterpret_cast<std::uintptr_t>(module)) name = w.system_directory + u"\\" + key;
    }
    if (name.empty()) {
      set_last_error(126);  // ERROR_MOD_NOT_FOUND
      return 0;
    }
  } else if (w.module_script) {
    // The script answers only for the program itself, and the last error stays as the script
    // leaves it.
    return w.module_script(buffer, size);
  }
  // Strictly less, to leave room for the NUL: a path of 17 units needs a size of 18.
  if (name.size() < size) {
    std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
    buffer[name.size()] = 0;
    return static_cast<DWORD>(name.size());
  }
  // Truncated, NUL-terminated, and reported as a full buffer.
  if (size > 0) {
    std::memcpy(buffer, name.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = 0;
  }
  // A size of 0 also ends here and returns 0 with this error.
  set_last_error(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

const char16_t* GetCommandLineW() {
  // The result is dropped, so an injected failure does not change what this call returns.
  enter("GetCommandLineW", {}, "");
  const auto& line = world().command_line;
  // Points into the world's own string, so it lasts only until the command line is replaced.
  return line ? line->c_str() : nullptr;
}

DWORD GetEnvironmentVariableW(const char16_t* name, char16_t* buffer, DWORD size) {
  if (enter("GetEnvironmentVariableW", text_of(name), "size=" + std::to_string(size))) return 0;
  const auto& env = world().env;
  auto it = env.find(fold(text_of(name)));
  if (it == env.end()) {
    set_last_error(203);  // ERROR_ENVVAR_NOT_FOUND
    return 0;
  }
  // A value that does not fit returns the size it needs and sets no error.
  return copy_out(it->second.second, buffer, size);
}

HMODULE GetModuleHandleW(const char16_t* name) {
  if (enter("GetModuleHandleW", text_of(name), "")) return nullptr;
  // Must come before module_handle, whose string view cannot be built from null.
  if (name == nullptr) return reinterpret_cast<HMODULE>(kExeModule);
  HMODULE m = fake::module_handle(name);
  if (m == nullptr) set_last_error(126);
  return m;
}

UINT GetSystemDirectoryW(char16_t* buffer, UINT size) {
  if (enter("GetSystemDirectoryW", {}, "size=" + std::to_string(size))) return 0;
  return copy_out(world().system_directory, buffer, size);
}

DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language, char16_t* buffer, DWORD size) {
  // The message number is the call's subject, so a fault can be aimed at one message.
  if (enter("FormatMessageW", fake::utf16(std::to_string(message_id)),
            "flags=" + hex(flags) + " source=" + hex(reinterpret_cast<std::uintptr_t>(source)) +
                " language=" + std::to_string(language) + " size=" + std::to_string(size))) {
    return 0;
  }
  World& w = world();
  const std::u16string* text = nullptr;
  // The null test matters once NTDLL is removed: module_handle then returns null, and a null
  // source would match it.
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 && source != nullptr && source == fake::module_handle(u"NTDLL.DLL")) {
    auto it = w.ntdll_messages.find(message_id);
    if (it != w.ntdll_messages.end()) text = &it->second;
  }
  // With both flags set, the system table is only the fallback for a number NTDLL's table lacks.
  if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
    auto it = w.system_messages.find(message_id);
    if (it != w.system_messages.end()) text = &it->second;
  }
  // Must come before the test for a missing text, which would otherwise report 317 for bad flags.
  if ((flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) == 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (text == nullptr) {
    set_last_error(317);  // ERROR_MR_MID_NOT_FOUND
    return 0;
  }
  // Unlike the other calls, a short buffer here gives 0 and an error, so copy_out must not see it.
  if (text->size() + 1 > size) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return copy_out(*text, buffer, size);
}

void ExitProcess(UINT status) {
  enter("ExitProcess", {}, "status=" + std::to_string(status));
  // Throwing ends the code under test but lets the test go on. Destructors run on the way, which a
  // real exit would not do.
  throw fake::ProcessExit{status, false, false};
}

void crt_exit(int status) {
  enter("crt_exit", {}, "status=" + std::to_string(status));
  // A negative status wraps, so -1 is reported as 0xFFFFFFFF.
  throw fake::ProcessExit{static_cast<std::uint32_t>(status), true, false};
}

void start_runtime() {
  enter("start_runtime", {}, "");
  world().runtime_started = true;
  world().thread_name = u"main";
}

void runtime_abort(std::string_view text) {
  enter("runtime_abort", fake::utf16(text), "");
  // The text goes straight into the stderr capture, not through a write call. A pipe takes bytes,
  // a console takes UTF-16 units, and another kind of stream loses it.
  fake::Stream& err = world().streams[2];
  if (err.setup.kind == fake::StreamKind::Pipe) err.bytes += text;
  if (err.setup.kind == fake::StreamKind::Console) err.units += fake::utf16(text);
  throw fake::ProcessExit{0xC0000409, false, true};
}

std::vector<StackFrame> capture_stack_trace() {
  enter("capture_stack_trace", {}, "");
  // The hook runs on a copy, so it may replace itself, and before the frames are read, so it may
  // set them for this very capture.
  if (const std::function<void()> hook = world().stack_trace_hook) hook();
  return world().stack_frames;
}

}  // namespace win
