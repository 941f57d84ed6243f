// Time, standard handles, child processes and locks of the in-memory
// Windows. Pauses advance a clock; nothing really sleeps.
#include <algorithm>
#include <optional>
#include <utility>
#include <string>

#include "client/platform/platform.h"
#include "tests/host/fake_state.h"

namespace {

using namespace fake::detail;
using namespace win;

// Simulates waits, handle duplication, process creation and locks on the state in World. A wait
// does not block: it works out how long it would last and pause_for moves the clock on by that
// much, in 100 ns ticks. create_process records a request and, for a suspended start, marks the
// process in World::running, which the wait functions consult; a process not listed there counts
// as ended. Waits that nothing could end throw fake::Hang, so a test fails instead of looping.
HANDLE const kCurrentProcess = INVALID_HANDLE_VALUE;  // the pseudo handle (-1)
constexpr DWORD kExtendedStartupInfo = 0x00080000;    // EXTENDED_STARTUPINFO_PRESENT

// Lets a failing call set the last error and return its own failure value in one statement.
template <class T>
T failed(DWORD code, T value) {
  set_last_error(code);
  return value;
}

void pause_for(std::int64_t ticks) {
  World& w = world();
  // Checked before anything changes: with a limit of 3, three pauses pass and the fourth throws.
  if (w.pauses.size() >= w.sleep_limit) {
    throw fake::Hang("fake: more than " + std::to_string(w.sleep_limit) + " pauses; the program waits forever");
  }
  // The hook runs before the clock moves, so it sees the time at which the pause starts. The
  // callers here have already chosen their result by then: an event that the hook sets is noticed
  // by the next wait, not this one.
  if (w.pause_hook) w.pause_hook();
  w.clock += ticks;
  w.pauses.push_back(ticks);
  count_sleep();
}

std::u16string text_of(const char16_t* s) { return s == nullptr ? std::u16string() : std::u16string(s); }

// The first token of a command line: what CreateProcessW runs when no
// application name is given.
std::u16string first_token(std::u16string_view line) {
  // A quoted name may hold blanks: "C:\a b\x.exe" -v gives C:\a b\x.exe. Without a closing quote
  // the rest of the line is taken.
  if (!line.empty() && line[0] == u'"') {
    const auto end = line.find(u'"', 1);
    return std::u16string(line.substr(1, end == std::u16string_view::npos ? line.size() - 1 : end - 1));
  }
  // Ends at the first blank and tries no longer names, so an unquoted C:\a b\x.exe gives C:\a. A
  // line that starts with a blank gives an empty token.
  return std::u16string(line.substr(0, line.find_first_of(u" \t")));
}

}  // namespace

namespace fake::detail {

void count_sleep() {
  for (auto& hold : world().holds) {
    // A hold with 2 sleeps left ends at the second pause; one without a count is not touched.
    // Pauses of zero length count too.
    if (hold.active && hold.sleeps_left && --*hold.sleeps_left == 0) hold.active = false;
  }
}

}  // namespace fake::detail

namespace fake {

std::int64_t clock() { return world().clock; }
const std::vector<std::int64_t>& pauses() { return world().pauses; }
void set_sleep_limit(unsigned limit) { world().sleep_limit = limit; }
void on_pause(std::function<void()> hook) { world().pause_hook = std::move(hook); }
void on_process_start(std::function<void(const ProcessRequest&)> hook) { world().process_hook = std::move(hook); }
const std::vector<ProcessRequest>& processes() { return world().processes; }

bool lock_held() {
  // Released locks stay in the map with the value false, so the values have to be tested, not
  // whether the map is empty.
  for (const auto& [lock, held] : world().locks) {
    if (held) return true;
  }
  return false;
}

}  // namespace fake

namespace win {

HANDLE CreateWaitableTimerExW(DWORD flags, DWORD access) {
  if (enter("CreateWaitableTimerExW", {}, "flags=" + hex(flags) + " access=" + hex(access))) return nullptr;
  HandleEntry e;
  e.kind = HandleKind::Timer;
  e.timer = std::make_shared<Timer>();
  return add_handle(std::move(e));
}

BOOL SetWaitableTimer(HANDLE timer, const std::int64_t* due_time, std::int32_t period) {
  // A null due time is logged as 0 and refused further down, after the fault rules and the handle
  // check.
  const std::int64_t due = due_time == nullptr ? 0 : *due_time;
  if (enter("SetWaitableTimer", {}, "due=" + std::to_string(due) + " period=" + std::to_string(period))) {
    return FALSE;
  }
  HandleEntry* e = find_handle(timer);
  if (e == nullptr || !e->timer) return failed(ERROR_INVALID_HANDLE, FALSE);
  if (due_time == nullptr) return failed(ERROR_INVALID_PARAMETER, FALSE);
  e->timer->set = true;
  // A negative due time is relative: -50000 at clock 200000 becomes 250000. The timer then holds
  // an absolute tick in either case.
  e->timer->due = due < 0 ? world().clock - due : due;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (enter("WaitForSingleObject", fake::utf16(fake::describe_handle(handle)), "ms=" + std::to_string(milliseconds))) {
    return WAIT_FAILED;
  }
  HandleEntry* e = find_handle(handle);
  if (e == nullptr) return failed(ERROR_INVALID_HANDLE, WAIT_FAILED);
  if (e->event) {
    // The event is not reset by the wait, so later waits on it succeed as well.
    if (e->event->set) return WAIT_OBJECT_0;
    if (milliseconds == INFINITE) throw fake::Hang("fake: waiting forever on an event that nobody sets");
    pause_for(std::int64_t{milliseconds} * 10000);
    return 258;  // WAIT_TIMEOUT
  }
  if (!e->timer) {
    // Processes have ended (but those kept running), writes have completed.
    auto& running = world().running;
    const auto process = running.find(e->process_id);
    // Handles without a process id, such as files, count as signalled. A thread handle carries its
    // process's id and so waits for the process.
    if (e->process_id == 0 || process == running.end()) return WAIT_OBJECT_0;
    const std::optional<std::int64_t> end = process->second;
    if (milliseconds == INFINITE && !end) throw fake::Hang("fake: waiting forever on a process that runs");
    const std::int64_t now = world().clock;
    // From clock 0, a process that ends at 50000 ends within a 10 ms wait (100000 ticks), and the
    // clock moves on by 50000 only.
    if (end && (milliseconds == INFINITE || *end <= now + std::int64_t{milliseconds} * 10000)) {
      // Erased before the pause because the pause hook may change the map, which could invalidate
      // the iterator.
      running.erase(process);  // it ends during the wait
      // An end that already lies in the past gives a pause of 0, so the clock does not run
      // backwards.
      pause_for(std::max<std::int64_t>(*end - now, 0));
      return WAIT_OBJECT_0;
    }
    pause_for(std::int64_t{milliseconds} * 10000);
    return 258;  // WAIT_TIMEOUT
  }
  Timer& t = *e->timer;
  if (!t.set) {
    if (milliseconds == INFINITE) throw fake::Hang("fake: waiting forever on a timer that was never set");
    pause_for(std::int64_t{milliseconds} * 10000);
    return 258;  // WAIT_TIMEOUT
  }
  const std::int64_t now = world().clock;
  const std::int64_t wait = t.due > now ? t.due - now : 0;
  if (milliseconds != INFINITE && wait > std::int64_t{milliseconds} * 10000) {
    pause_for(std::int64_t{milliseconds} * 10000);
    return 258;
  }
  // Done before the pause, so that a hook that sets the timer again does not have its setting
  // undone.
  t.set = false;  // a synchronization timer resets when a wait is satisfied
  pause_for(wait);
  return WAIT_OBJECT_0;
}

// Returns as soon as one handle is signalled. The loop takes the lowest index that is signalled
// already, without a pause and without looking at the handles after it; otherwise it finds the
// process that ends first.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, DWORD milliseconds) {
  if (enter("WaitForMultipleObjects", {}, "count=" + std::to_string(count) + " ms=" + std::to_string(milliseconds))) {
    return WAIT_FAILED;
  }
  // Events that are set and processes that have ended; a process that
  // ends during the wait ends it at that moment.
  std::optional<std::pair<std::int64_t, DWORD>> first;  // when, which
  const std::int64_t now = world().clock;
  for (DWORD i = 0; i < count; ++i) {
    const HandleEntry* e = find_handle(handles[i]);
    if (e == nullptr || e->timer) return failed(ERROR_INVALID_HANDLE, WAIT_FAILED);
    if (e->event) {
      if (e->event->set) return WAIT_OBJECT_0 + i;
      continue;
    }
    const auto process = world().running.find(e->process_id);
    if (e->process_id == 0 || process == world().running.end()) return WAIT_OBJECT_0 + i;
    // Processes without an end time are passed over, and on a tie the lower index wins. With ends
    // at 300000 for index 0 and 200000 for index 1, a 50 ms wait from clock 0 returns
    // WAIT_OBJECT_0 + 1 and leaves the clock at 200000.
    if (const auto end = process->second; end && (!first || *end < first->first)) first = std::pair{*end, i};
  }
  if (first && (milliseconds == INFINITE || first->first <= now + std::int64_t{milliseconds} * 10000)) {
    const HandleEntry* e = find_handle(handles[first->second]);
    world().running.erase(e->process_id);
    pause_for(std::max<std::int64_t>(first->first - now, 0));
    return WAIT_OBJECT_0 + first->second;
  }
  if (milliseconds == INFINITE) throw fake::Hang("fake: waiting forever on handles that nothing signals");
  pause_for(std::int64_t{milliseconds} * 10000);
  return 258;  // WAIT_TIMEOUT
}

void Sleep(DWORD milliseconds) {
  // Sleep has no way to report an error, so the code of a fault rule is dropped and the pause
  // still takes place.
  enter("Sleep", {}, "ms=" + std::to_string(milliseconds));
  if (milliseconds == INFINITE) throw fake::Hang("fake: Sleep(INFINITE)");
  pause_for(std::int64_t{milliseconds} * 10000);
}

HANDLE GetStdHandle(DWORD which) {
  const int i = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
  const char16_t* name = i == 0 ? u"stdin" : i == 1 ? u"stdout" : i == 2 ? u"stderr" : u"?";
  if (enter("GetStdHandle", name, "which=" + std::to_string(static_cast<std::int32_t>(which)))) {
    return INVALID_HANDLE_VALUE;
  }
  if (i < 0) return failed(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  return world().std_handles[i];
}

HANDLE GetCurrentProcess() {
  enter("GetCurrentProcess", {}, "");
  return kCurrentProcess;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) {
  if (enter("DuplicateHandle", fake::utf16(fake::describe_handle(source)),
            "access=" + hex(access) + " inherit=" + std::to_string(inherit) + " options=" + hex(options))) {
    return FALSE;
  }
  if (source_process != kCurrentProcess || target_process != kCurrentProcess) {
    return failed(ERROR_INVALID_HANDLE, FALSE);
  }
  if (target == nullptr) return failed(ERROR_INVALID_PARAMETER, FALSE);
  // GetCurrentProcess makes no table entry, so the pseudo handle is recognised by its value. The
  // new entry keeps process id 0, which a wait takes as signalled.
  if (source == kCurrentProcess) {
    // A real handle to this process.
    HandleEntry process;
    process.kind = HandleKind::Process;
    process.inheritable = inherit != FALSE;
    *target = add_handle(std::move(process));
    return TRUE;
  }
  HandleEntry* e = find_handle(source);
  if (e == nullptr || e->original == HandleKind::Find) return failed(ERROR_INVALID_HANDLE, FALSE);
  // Copied by value before the source may be erased, since e points into the table. The copy
  // shares the underlying objects: a timer set through one handle is set for the other.
  // Inheritability comes from the argument, not from the source, and the access argument is only
  // logged.
  HandleEntry copy = *e;
  copy.kind = HandleKind::Duplicate;
  copy.preexisting = false;
  copy.inheritable = inherit != FALSE;
  if (options & 0x1) world().handles.erase(handle_value(source));  // DUPLICATE_CLOSE_SOURCE
  *target = add_handle(std::move(copy));
  return TRUE;
}

}  // namespace win

namespace fake::detail {

// Builds the request first, then settles on one error, and records the request whether or not it
// succeeds, so a test also sees refused starts.
BOOL create_process(const char16_t* application, char16_t* command_line, BOOL inherit_handles, DWORD creation_flags,
                    const char16_t* current_directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  World& w = world();
  fake::ProcessRequest r;
  if (application != nullptr) r.application = std::u16string(application);
  if (command_line != nullptr) r.command_line = std::u16string(command_line);
  r.inherit_handles = inherit_handles != FALSE;
  r.creation_flags = creation_flags;
  if (startup != nullptr) {
    r.startup_cb = startup->cb;
    r.startup_flags = startup->dwFlags;
    const HANDLE hs[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
    for (int i = 0; i < 3; ++i) {
      r.std_handles[i] = hs[i];
      r.std_targets[i] = fake::describe_handle(hs[i]);
    }
  }
  // Lists the inheritable handles whatever inherit_handles says; a reader of the record has to
  // look at both.
  for (const auto& [value, entry] : w.handles) {
    if (entry.inheritable) r.inherited.push_back(fake::describe_handle(reinterpret_cast<HANDLE>(value)));
  }
  r.current_directory = current_directory != nullptr ? Path(current_directory) : w.current_directory;
  for (const auto& [key, var] : w.env) r.environment.push_back(var.first + u"=" + var.second);
  // Held back until enter has run, so that the call is logged and an injected fault takes
  // precedence.
  DWORD list_error = 0;
  if ((creation_flags & kExtendedStartupInfo) != 0 && startup != nullptr) {
    // The handle list of a STARTUPINFOEXW: every handle in it must be
    // inheritable, and the list must have been made.
    const void* list = reinterpret_cast<const STARTUPINFOEXW*>(startup)->lpAttributeList;
    const auto it = w.attribute_lists.find(list);
    if (startup->cb != sizeof(STARTUPINFOEXW) || it == w.attribute_lists.end()) {
      list_error = ERROR_INVALID_PARAMETER;
    } else {
      r.handle_list.emplace();
      for (HANDLE h : it->second) {
        const HandleEntry* e = find_handle(h);
        // The loop goes on after a bad handle, so the record shows the complete list.
        if (e == nullptr || !e->inheritable) list_error = ERROR_INVALID_PARAMETER;
        r.handle_list->push_back(fake::describe_handle(h));
      }
    }
  }

  const auto fault = enter("CreateProcessW", text_of(application),
                           "inherit=" + std::to_string(inherit_handles) + " flags=" + hex(creation_flags) +
                               " startup.cb=" + std::to_string(r.startup_cb) + " startup.flags=" + hex(r.startup_flags),
                           text_of(command_line));
  DWORD error = fault.value_or(0);
  if (error == 0 && startup == nullptr) error = ERROR_INVALID_PARAMETER;
  if (error == 0) error = list_error;
  constexpr DWORD kBreakaway = 0x01000000;  // CREATE_BREAKAWAY_FROM_JOB
  // Refused only when w.job holds false; with no value or with true the flag has no effect.
  if (error == 0 && (creation_flags & kBreakaway) != 0 && w.job && !*w.job) error = ERROR_ACCESS_DENIED;
  if (error == 0) {
    const std::u16string program =
        application != nullptr ? std::u16string(application) : first_token(text_of(command_line));
    const Lookup l = lookup(program, true);
    if (l.error != 0) {
      error = l.error;
    } else if (l.node->directory) {
      error = ERROR_ACCESS_DENIED;
    }
  }
  r.succeeded = error == 0;
  r.error = error;
  w.processes.push_back(r);
  if (error != 0) return failed(error, FALSE);

  HandleEntry process;
  process.kind = HandleKind::Process;
  process.process_id = w.next_process_id;
  HandleEntry thread;
  thread.kind = HandleKind::Thread;
  thread.process_id = w.next_process_id;
  info->hProcess = add_handle(std::move(process));
  info->hThread = add_handle(std::move(thread));
  info->dwProcessId = w.next_process_id;
  // Set on the recorded copy, so only successful starts get an id there. From 4000, the first
  // process is 4000, its thread 4004 and the next process 4008.
  w.processes.back().id = w.next_process_id;
  info->dwThreadId = w.next_process_id + 4;
  w.next_process_id += 8;
  constexpr DWORD kSuspended = 0x4;  // CREATE_SUSPENDED
  if ((creation_flags & kSuspended) != 0) {
    // It has not ended before its thread is let go: it can be ended.
    w.suspended.emplace(info->dwProcessId, w.processes.back());
    // No end time: an INFINITE wait on it throws fake::Hang while this entry stands. The process
    // hook is not called on this path.
    w.running[info->dwProcessId] = std::nullopt;
    return TRUE;
  }
  if (w.process_hook) {
    const auto hook = w.process_hook;  // the hook may replace itself or start more
    // A copy, because a hook that starts another process appends to w.processes and may move its
    // elements.
    const fake::ProcessRequest request = w.processes.back();
    hook(request);
  }
  return TRUE;
}

}  // namespace fake::detail

namespace win {

BOOL CreateProcessW(const char16_t* application, char16_t* command_line, BOOL inherit_handles, DWORD creation_flags,
                    const char16_t* current_directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  return create_process(application, command_line, inherit_handles, creation_flags, current_directory, startup, info);
}

void AcquireSRWLockExclusive(SRWLOCK* lock) {
  enter("AcquireSRWLockExclusive", {}, "lock=" + hex(reinterpret_cast<std::uintptr_t>(lock)));
  // A lock seen for the first time gets an entry that says not held, so it needs no registration.
  bool& held = world().locks[lock];
  if (held) throw fake::Misuse("fake: AcquireSRWLockExclusive on a lock this thread holds (deadlock)");
  held = true;
}

void ReleaseSRWLockExclusive(SRWLOCK* lock) {
  enter("ReleaseSRWLockExclusive", {}, "lock=" + hex(reinterpret_cast<std::uintptr_t>(lock)));
  bool& held = world().locks[lock];
  // Only noted, not thrown: the program goes on and the lock ends up free either way.
  if (!held) problem("ReleaseSRWLockExclusive on a lock that is not held");
  held = false;
}

}  // namespace win
