// The world of the in-memory Windows: its reset, the call log, the fault
// rules and the handle table.
#include <algorithm>
#include <string>

#include "tests/host/fake_state.h"

namespace fake::detail {

namespace {

void install_defaults() {
  install_process_defaults(world());
  fake::add_volume(u"C:", 0x1234ABCD);
  fake::add_volume(u"D:", 0x5678EF01);
  fake::make_file(u"C:\\windows\\system32\\cmd.exe", "MZ");
  for (auto which : {fake::Std::In, fake::Std::Out, fake::Std::Err}) fake::set_stream(which, {});
}

// A subject written as a path, resolved; nullopt when it is not one.
std::optional<std::u16string> resolved_key(std::u16string_view subject) {
  auto parsed = parse_for_file_call(subject, false);
  if (!std::holds_alternative<ParsedPath>(parsed)) return std::nullopt;
  const auto& p = std::get<ParsedPath>(parsed);
  std::u16string key = fold(p.volume);
  for (const auto& c : p.components) key += u'\\' + fold(c);
  return key;
}

// A substring match compares folded text only and never parses a path. Otherwise equal folded text
// is enough, and two different spellings still match if both resolve to the same key.
bool subject_matches(const std::u16string& wanted, bool substring, std::u16string_view actual) {
  if (substring) return fold(actual).find(fold(wanted)) != std::u16string::npos;
  if (equal_folded(wanted, actual)) return true;
  // An empty subject is not resolved as a path, so without substring it can match only through the
  // folded comparison above.
  if (actual.empty() || wanted.empty()) return false;
  const auto a = resolved_key(actual);
  // The test of a comes first because two subjects that both fail to parse give two nullopts,
  // which would compare equal.
  return a && a == resolved_key(wanted);
}

// A rule without a subject takes every call of that name. With one, either of the call's two
// subjects may match; an empty second subject is skipped, or an empty substring would match it.
bool call_matches(const Call& call, std::string_view name, const std::optional<std::u16string>& subject,
                  bool substring) {
  if (call.name != name) return false;
  if (!subject) return true;
  return subject_matches(*subject, substring, call.subject) ||
         (!call.other.empty() && subject_matches(*subject, substring, call.other));
}

const char* kind_name(HandleKind k) {
  switch (k) {
    case HandleKind::File:
      return "file";
    case HandleKind::Find:
      return "find";
    case HandleKind::Timer:
      return "timer";
    case HandleKind::Process:
      return "process";
    case HandleKind::Thread:
      return "thread";
    case HandleKind::StdStream:
      return "std";
    case HandleKind::Duplicate:
      return "duplicate";
    case HandleKind::Algorithm:
      return "algorithm";
    case HandleKind::HashObject:
      return "hash";
    case HandleKind::Event:
      return "event";
    case HandleKind::Job:
      return "job";
    case HandleKind::Internet:
      return "internet";
    case HandleKind::Key:
      return "key";
    case HandleKind::Token:
      return "token";
  }
  return "?";
}

const char* stream_name(int i) { return i == 0 ? "stdin" : i == 1 ? "stdout" : "stderr"; }

}  // namespace

World& world() {
  static World w;
  static bool ready = false;
  if (!ready) {
    // The flag goes up before the defaults are installed because install_defaults calls world()
    // itself; set afterwards, the nested call would install them again without end.
    ready = true;
    install_defaults();
  }
  return w;
}

void set_last_error(DWORD code) {
  World& w = world();
  w.last_error = code;
  // The code is also noted on the newest log entry, so the log shows how that call failed. A zero
  // code leaves the entry as it was.
  if (code != 0 && !w.log.empty()) w.log.back().last_error = code;
}

void problem(std::string text) { world().problems.push_back(std::move(text)); }

// Every logged call passes through here: the stop is checked first, then the disk countdown, then
// the fault rules, and last the call is logged. A returned code is the error forced on the call,
// already set as the last error; nullopt means nothing was forced. When stop_point throws, the
// call reaches neither the log nor the rules.
std::optional<DWORD> enter(const char* name, std::u16string subject, std::string args, std::u16string other) {
  World& w = world();
  Call call{name, std::move(subject), std::move(other), std::move(args), false};
  // A stopped process's calls fail before any rule sees them.
  std::optional<DWORD> error = stop_point(name);
  const bool stopped = error.has_value();
  disk_point();
  for (auto& rule : w.faults) {
    if (stopped) break;
    if (!call_matches(call, rule.fault.call, rule.fault.subject, rule.fault.substring)) continue;
    ++rule.seen;
    // With nth 2, a plain rule fires on the second matching call alone, while one with every set
    // fires on the second and all later ones.
    const bool fires = rule.fault.every ? rule.seen >= rule.fault.nth : rule.seen == rule.fault.nth;
    // The first rule to fire decides the error, but the loop goes on so that later rules still
    // count the call. A plain rule whose turn falls on a call already failed by an earlier rule
    // has therefore missed it.
    if (fires && !error) {
      ++rule.fired;
      error = rule.fault.error;
    }
  }
  call.faulted = error.has_value();
  // The entry must be in the log before set_last_error runs, which writes to the last entry; the
  // other way round the code would land on the previous call.
  w.log.push_back(std::move(call));
  if (error) set_last_error(*error);
  return error;
}

std::uintptr_t handle_value(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

// Values only count upward in steps of 4, so a closed handle's value is not given out again before
// a reset, and a stale handle finds nothing. A duplicate must arrive with its original kind
// already filled in, since describe_handle names it by that.
HANDLE add_handle(HandleEntry entry) {
  World& w = world();
  const std::uintptr_t value = w.next_handle;
  w.next_handle += 4;
  if (entry.kind != HandleKind::Duplicate) entry.original = entry.kind;
  w.handles.emplace(value, std::move(entry));
  return reinterpret_cast<HANDLE>(value);
}

HandleEntry* find_handle(HANDLE h) {
  auto& handles = world().handles;
  auto it = handles.find(handle_value(h));
  return it == handles.end() ? nullptr : &it->second;
}

// Digits are put in front as they come out, lowest first: 26 gives "a", then "1a", hence "0x1a".
// The do loop runs once even for zero, which gives "0x0".
std::string hex(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + out;
}

}  // namespace fake::detail

namespace fake {

using namespace detail;

void reset() {
  // The object inside world() is assigned over, not replaced, and its ready flag stays set, so the
  // defaults have to be installed again by hand here.
  world() = World{};
  install_defaults();
  clear_views();
}

// The rule is already active when this returns; the caller narrows it through the reference, for
// example by subject or nth, before making the calls it is meant for.
Fault& fail(std::string call, win::DWORD error) {
  FaultRule rule;
  rule.fault.call = std::move(call);
  rule.fault.error = error;
  world().faults.push_back(std::move(rule));
  return world().faults.back().fault;
}

// One number per rule, in the order the rules were added. A rule that matched but lost to an
// earlier one is not counted as fired.
std::vector<unsigned> faults_fired() {
  std::vector<unsigned> out;
  for (const auto& rule : world().faults) out.push_back(rule.fired);
  return out;
}

void clear_faults() { world().faults.clear(); }

const std::vector<std::string>& problems() { return world().problems; }
void clear_problems() { world().problems.clear(); }

const std::vector<Call>& log() { return world().log; }

std::string log_text() {
  std::string out;
  for (const auto& c : world().log) {
    out += c.name;
    if (!c.subject.empty()) out += " " + utf8(c.subject);
    if (!c.other.empty()) out += " " + utf8(c.other);
    if (!c.args.empty()) out += " " + c.args;
    if (c.faulted) out += " (faulted)";
    out += "\n";
  }
  return out;
}

void clear_log() { world().log.clear(); }

std::size_t count(std::string_view name) {
  const auto& l = world().log;
  return static_cast<std::size_t>(std::count_if(l.begin(), l.end(), [&](const Call& c) { return c.name == name; }));
}

// Matches the way fault rules do, without substring: another spelling of the same path counts, and
// so does a call that has it as its second subject.
std::size_t count(std::string_view name, std::u16string_view subject) {
  const std::optional<std::u16string> wanted{std::u16string(subject)};
  const auto& l = world().log;
  return static_cast<std::size_t>(
      std::count_if(l.begin(), l.end(), [&](const Call& c) { return call_matches(c, name, wanted, false); }));
}

std::vector<std::u16string> subjects(std::string_view name) {
  std::vector<std::u16string> out;
  for (const auto& c : world().log) {
    if (c.name == name) out.push_back(c.subject);
  }
  return out;
}

// Handles marked preexisting do not count as leaks. end_process spares the same ones, so the count
// is zero after it.
std::size_t open_handle_count() {
  const auto& h = world().handles;
  return static_cast<std::size_t>(
      std::count_if(h.begin(), h.end(), [](const auto& e) { return !e.second.preexisting; }));
}

std::string open_handles_text() {
  std::string out;
  for (const auto& [value, entry] : world().handles) {
    if (!entry.preexisting) out += describe_handle(reinterpret_cast<win::HANDLE>(value)) + "\n";
  }
  return out;
}

std::string describe_handle(win::HANDLE h) {
  if (h == nullptr) return "null";
  if (h == win::INVALID_HANDLE_VALUE) return "invalid";
  const HandleEntry* e = find_handle(h);
  if (e == nullptr) return "unknown " + hex(handle_value(h));
  std::string what;
  // What the handle refers to is tried before its kind, so a duplicate of a file still shows the
  // file. The rest go by the original kind: a duplicated event reads "event (duplicate)".
  if (e->stream >= 0) {
    what = stream_name(e->stream);
  } else if (e->file) {
    what = "file " + utf8(describe_node(*e->file->node));
  } else if (e->search) {
    what = "find " + utf8(e->search->subject);
  } else {
    what = kind_name(e->original);
  }
  if (e->kind == HandleKind::Duplicate) what += " (duplicate)";
  if (e->inheritable) what += " (inheritable)";
  return what;
}

}  // namespace fake
