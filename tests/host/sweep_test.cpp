// The failing-call sweep: a few representative runs on the in-memory
// Windows, each run again with every one of its platform calls failing in
// turn, once, with every error code that call can give (and for ever, for
// the calls where that differs), each checked against the oracle of
// tests/host/sweep_oracle.h: the status the rules give for that call's
// role, every target old or new and nothing created or deleted, whole
// lines that end with the failing check, no handle left open, no launch but
// on 0, and a second run without the fault that finishes the job.
//
// UPDATE_SWEEP=long sweeps larger trees with more error codes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "tests/host/sweep_frame.h"
#include "tests/host/sweep_oracle.h"
#include "update/fatal.h"
#include "update/streams.h"

namespace {

using sweep::Expectation;
using sweep::Role;

void fresh_process() {
  reset_streams();
  reset_fatal_state();
}

std::u16string number(int i) { return fake::utf16(std::to_string(i)); }

// Staged files with their targets: `scale` of them in each directory.
void add_staged(fake::Tree& tree, const std::u16string& dir, const std::u16string& stem, int scale) {
  for (int i = 0; i < scale; ++i) {
    const std::u16string name = stem + number(i) + u".dll";
    tree.push_back(dir + name + u"=old " + dir + name);
    tree.push_back(dir + u"_new_" + name + u"=new " + dir + name + u" (longer)");
  }
}

// A representative run: its scene (tree, holds, streams, command line), in
// every case as large as `scale` says, its mode and its main application.
struct SweepRun {
  const char* name;
  std::function<void(int scale)> setup;
  bool argument_mode = true;
  std::u16string app = u"C:\\App\\mirn.exe";
};

constexpr char16_t kWithArgument[] = u"\"C:\\App\\update.exe\" mirn.exe";

void install_dir() {
  fake::make_file(u"C:\\App\\update.exe", "the updater");
  fake::make_file(u"C:\\App\\mirn.exe", "the main application");
  fake::set_command_line(kWithArgument);
}

std::vector<SweepRun> representative_runs() {
  return {
      {"nested directories",
       [](int scale) {
         install_dir();
         fake::Tree tree = {u"data\\x.txt=plain", u"empty\\", u"bin\\plugins\\readme=plain"};
         add_staged(tree, u"", u"a", scale);
         add_staged(tree, u"bin\\", u"core", scale);
         add_staged(tree, u"bin\\plugins\\", u"p", scale);
         add_staged(tree, u"data\\deep\\er\\", u"y", scale);
         fake::make_tree(u"C:\\App", tree);
       }},
      {"a directory link and a junction",
       [](int scale) {
         install_dir();
         fake::Tree outside;
         add_staged(outside, u"shared\\", u"s", scale);
         add_staged(outside, u"junction\\", u"j", scale);
         fake::make_tree(u"C:\\Data", outside);
         fake::Tree tree = {u"shared->C:\\Data\\shared"};
         add_staged(tree, u"", u"a", scale);
         fake::make_tree(u"C:\\App", tree);
         fake::make_dir_link(u"C:\\App\\junction", u"C:\\Data\\junction", fake::kJunction);
       }},
      {"a link cycle",
       [](int scale) {
         install_dir();
         fake::Tree tree = {u"loop\\back->C:\\App\\loop", u"loop\\inner\\up->C:\\App"};
         add_staged(tree, u"", u"a", scale);
         add_staged(tree, u"loop\\", u"l", scale);
         add_staged(tree, u"loop\\inner\\", u"i", scale);
         fake::make_tree(u"C:\\App", tree);
       }},
      {"held targets released after some polls",
       [](int scale) {
         install_dir();
         fake::Tree tree;
         add_staged(tree, u"", u"a", scale);
         add_staged(tree, u"bin\\", u"core", scale);
         fake::make_tree(u"C:\\App", tree);
         fake::release_after_probes(fake::hold_open(u"C:\\App\\a0.dll"), 2);
         fake::release_after_sleeps(fake::hold_open(u"C:\\App\\bin\\core0.dll"), 3);
       }},
      {"a console as standard output and a pipe as standard error",
       [](int scale) {
         install_dir();
         fake::set_stream(fake::Std::Out, {fake::StreamKind::Console, std::nullopt, false});
         fake::Tree tree;
         add_staged(tree, u"", u"\u00e9t\u00e9", scale);
         add_staged(tree, u"bin\\", u"core", scale);
         fake::make_tree(u"C:\\App", tree);
         fake::release_after_probes(fake::hold_open(u"C:\\App\\bin\\core0.dll"), 1);
       }},
      {"the launch of a batch script",
       [](int scale) {
         install_dir();
         fake::make_file(u"C:\\App\\run.bat", "@start mirn.exe");
         fake::set_command_line(u"\"C:\\App\\update.exe\" run.bat");
         fake::Tree tree;
         add_staged(tree, u"", u"a", scale);
         fake::make_tree(u"C:\\App", tree);
       },
       true, u"C:\\App\\run.bat"},
      {"no argument",
       [](int scale) {
         install_dir();
         fake::set_command_line(u"\"C:\\App\\update.exe\"");
         fake::Tree tree;
         add_staged(tree, u"", u"a", scale);
         fake::make_tree(u"C:\\App", tree);
       },
       false},
  };
}

// The whole C: volume, entry by entry: the path and the rest of its line
// ("=content", "\" for a directory, "->target" for a link).
using Snapshot = std::map<std::u16string, std::u16string>;

Snapshot snapshot() {
  Snapshot s;
  for (const std::u16string& line : fake::read_tree(u"C:\\")) {
    std::size_t cut = line.find(u"->");
    if (cut == std::u16string::npos) cut = line.find(u"~>");
    if (cut == std::u16string::npos) cut = line.find(u'=');
    if (cut == std::u16string::npos && line.ends_with(u'\\')) cut = line.size() - 1;
    if (cut == std::u16string::npos) cut = line.size();
    s[line.substr(0, cut)] = line.substr(cut);
  }
  return s;
}

std::u16string staged_target(const std::u16string& path) {
  const std::size_t slash = path.rfind(u'\\');
  const std::size_t name = slash == std::u16string::npos ? 0 : slash + 1;
  if (path.compare(name, 5, u"_new_") != 0) return {};
  return path.substr(0, name) + path.substr(name + 5);
}

// Every target holds its old or its new content, every staged file exists
// exactly while its target is old, and nothing else changed, appeared or
// went. Returns the number of targets that are new.
std::size_t check_tree(const Snapshot& before, const Snapshot& after, const std::string& when) {
  std::map<std::u16string, std::u16string> staged;  // staged file -> its target
  for (const auto& [path, rest] : before) {
    const std::u16string target = staged_target(path);
    if (!target.empty() && rest.starts_with(u'=') && before.count(target) != 0) staged[path] = target;
  }
  const auto holds = [&](const std::u16string& path, const std::u16string& rest) {
    const auto it = after.find(path);
    return it != after.end() && it->second == rest;
  };
  std::size_t replaced = 0;
  for (const auto& [path, rest] : before) {
    if (const auto s = staged.find(path); s != staged.end()) {
      const bool is_old = holds(path, rest) && holds(s->second, before.at(s->second));
      const bool is_new = after.count(path) == 0 && holds(s->second, rest);
      EXPECT_TRUE(is_old || is_new) << when << ": " << fake::utf8(path) << " and its target are torn";
      if (is_new) ++replaced;
      continue;
    }
    bool is_target = false;
    for (const auto& [file, target] : staged) is_target = is_target || target == path;
    if (!is_target) {
      EXPECT_TRUE(holds(path, rest)) << when << ": " << fake::utf8(path) << " changed or went";
    }
  }
  for (const auto& [path, rest] : after) {
    EXPECT_NE(before.count(path), 0u) << when << ": " << fake::utf8(path) << " was created";
  }
  return replaced;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::size_t launched() {
  std::size_t n = 0;
  for (const auto& p : fake::processes()) n += p.succeeded ? 1 : 0;
  return n;
}

// How a swept run ended: its result, or the wait that never ended.
struct SweptEnd {
  bool hung = false;
  RunResult result;
};

SweptEnd run_to_end() {
  SweptEnd end;
  try {
    try {
      run_update();
      ADD_FAILURE() << "run_update returned";
    } catch (const fake::ProcessExit& exit) {
      end.result.status = exit.status;
      end.result.via_crt = exit.via_crt;
      end.result.aborted = exit.aborted;
    }
  } catch (const fake::Hang&) {
    end.hung = true;
  }
  end.result.out = fake::stdout_text();
  end.result.err = fake::stderr_text();
  return end;
}

// The output: whole lines only, those of standard output the documented
// ones, and the last one the failing check.
void check_output(const SweptEnd& end, const Expectation& expected, const std::string& when) {
  const RunResult& r = end.result;
  for (const std::string* text : {&r.out, &r.err}) {
    EXPECT_TRUE(text->empty() || text->back() == '\n') << when << ": a torn line in\n" << *text;
  }
  const std::vector<std::string> out = lines_of(r.out);
  const std::vector<std::string> err = lines_of(r.err);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool last_is_wait = expected.check_on_stdout && i + 1 == out.size();
    EXPECT_TRUE(out[i].starts_with(last_is_wait ? expected.check : "Replacing "))
        << when << ": standard output line " << i << ": " << out[i];
  }
  if (end.hung || r.status == 0 || expected.check_on_stdout) {
    EXPECT_EQ(r.err, "") << when;
    if (expected.check_on_stdout) {
      EXPECT_FALSE(out.empty()) << when << ": no line names the failed wait";
    }
  } else if (r.status == 1) {
    EXPECT_EQ(r.err, expected.check + "\n") << when;
  } else {
    // The report: its header, the check's message, the note line.
    ASSERT_GE(err.size(), 3u) << when << ": " << r.err;
    EXPECT_TRUE(err[err.size() - 3].starts_with("thread 'main' stopped at ")) << when << ": " << r.err;
    EXPECT_TRUE(err[err.size() - 2].starts_with(expected.check))
        << when << ": expected the check \"" << expected.check << "\", got: " << err[err.size() - 2];
    EXPECT_TRUE(err.back().starts_with("note: ")) << when << ": " << r.err;
  }
}

// A run without faults, as the sweep's reference.
struct Reference {
  std::vector<fake::Call> log;
  std::vector<std::u16string> staged;  // as its "Replacing" lines name them, in order
  Snapshot before;
  Snapshot after;
  std::size_t launched = 0;
};

void set_scene(const SweepRun& run, int scale) {
  fake::reset();
  fresh_process();
  run.setup(scale);
  fake::set_sleep_limit(200);
}

Reference reference_run(const SweepRun& run, int scale) {
  set_scene(run, scale);
  Reference ref;
  ref.before = snapshot();
  const SweptEnd end = run_to_end();
  EXPECT_FALSE(end.hung) << run.name;
  EXPECT_EQ(end.result.status, 0u) << run.name << ": " << end.result.out << end.result.err;
  ref.log = fake::log();
  for (const std::string& line : lines_of(end.result.out)) {
    const std::size_t with = line.find(" with ");
    if (line.starts_with("Replacing ") && with != std::string::npos)
      ref.staged.push_back(fake::utf16(line.substr(10, with - 10)));
  }
  ref.after = snapshot();
  ref.launched = launched();
  EXPECT_EQ(ref.launched, 1u) << run.name;
  EXPECT_EQ(fake::open_handle_count(), 0u) << run.name;
  return ref;
}

// The directory that a failed listing (the pattern's directory) or a failed
// probe (the entry the probe's open named) leaves unwalked.
std::u16string passed_over(const std::vector<fake::Call>& log, std::size_t index) {
  if (log[index].name == "FindFirstFileW" && log[index].subject.ends_with(u"\\*")) {
    return log[index].subject.substr(0, log[index].subject.size() - 2);
  }
  for (std::size_t i = index + 1; i-- > 0;) {
    if (log[i].name == "CreateFileW") return log[i].subject;
  }
  return {};
}

// One case: call `index` of the reference fails with `code`, once or for ever.
void sweep_case(const SweepRun& run, int scale, const Reference& ref, std::size_t index, Role role, win::DWORD code,
                bool once) {
  const fake::Call& call = ref.log[index];
  const std::string app_missing = run.argument_mode ? "Main app does not exist: " + fake::utf8(run.app)
                                                    : "Could not find mirn.exe in the install directory";
  const auto expected = sweep::expect_failure(role, call, code, once, app_missing);
  if (!expected) return;
  const std::string when = std::string(run.name) + ", call " + std::to_string(index) + " " + call.name + " " +
                           fake::utf8(call.subject) + " (" + sweep::role_name(role) + ") failing " +
                           (once ? "once" : "for ever") + " with " + std::to_string(code);

  // The nth call of that name, or for ever the nth of that name on that subject.
  unsigned nth = 0;
  for (std::size_t i = 0; i <= index; ++i) {
    if (ref.log[i].name == call.name && (once || ref.log[i].subject == call.subject)) ++nth;
  }
  set_scene(run, scale);
  fake::Fault& fault = fake::fail(call.name, code).at(nth);
  if (!once) fault.on(call.subject).always();

  const SweptEnd end = run_to_end();
  const auto& log = fake::log();
  ASSERT_GT(log.size(), index) << when << ": the run ended before that call";
  ASSERT_EQ(log[index].name, call.name) << when << ": the run took another way before the fault";
  ASSERT_TRUE(log[index].faulted) << when << ": the fault did not fire at that call";

  if (expected->end == Expectation::End::waits_for_ever) {
    EXPECT_TRUE(end.hung) << when << ": expected to wait for ever, ended with " << end.result.status;
  } else {
    EXPECT_FALSE(end.hung) << when << ": waited for ever";
    EXPECT_EQ(end.result.status, expected->status) << when << "\n" << end.result.out << end.result.err;
  }
  check_output(end, *expected, when);
  const Snapshot after = snapshot();
  check_tree(ref.before, after, when);
  if (!end.hung && end.result.status == 0 && expected->as_without_fault) {
    EXPECT_EQ(after, ref.after) << when << ": not every staged file was replaced";
  } else if (!end.hung && end.result.status == 0) {
    // Only what lies below the directory listed as empty, or below the entry
    // whose probe failed, may stay staged.
    const std::u16string below = passed_over(ref.log, index) + u"\\";
    for (const std::u16string& staged : ref.staged) {
      if (!staged.starts_with(below)) {
        EXPECT_FALSE(fake::exists(staged)) << when << ": " << fake::utf8(staged) << " stayed";
      }
    }
  }
  const bool launch_expected = !end.hung && end.result.status == 0 && expected->launched;
  EXPECT_EQ(launched(), launch_expected ? ref.launched : 0u) << when;
  EXPECT_EQ(fake::open_handle_count(), 0u) << when << ": handles left open:\n" << fake::open_handles_text();
  EXPECT_FALSE(fake::lock_held()) << when;
  for (const std::string& p : fake::problems()) ADD_FAILURE() << when << ": " << p;
  fake::clear_problems();

  // The same tree again, without the fault, finishes the job.
  fake::clear_faults();
  fresh_process();
  fake::set_sleep_limit(static_cast<unsigned>(fake::pauses().size()) + 200);
  const std::size_t launched_before = launched();
  const SweptEnd again = run_to_end();
  EXPECT_FALSE(again.hung) << when << ", run again";
  EXPECT_EQ(again.result.status, 0u) << when << ", run again\n" << again.result.out << again.result.err;
  EXPECT_EQ(snapshot(), ref.after) << when << ", run again: not all new";
  EXPECT_EQ(launched(), launched_before + 1) << when << ", run again";
  EXPECT_EQ(fake::open_handle_count(), 0u) << when << ", run again";
}

// Only these calls fail differently for ever than once: the release wait
// polls its open again, and a dropped line is followed by more.
bool for_ever_differs(Role role) { return role == Role::write_probe || role == Role::stdout_write; }

sweep::Counts sweep_run(const SweepRun& run, int scale, bool extended) {
  sweep::Counts counts;
  const Reference ref = reference_run(run, scale);
  const std::vector<Role> roles = sweep::classify(ref.log);
  counts.calls = ref.log.size();
  for (std::size_t i = 0; i < ref.log.size(); ++i) {
    const Role role = roles[i];
    if (role == Role::unknown) {
      ADD_FAILURE() << run.name << ": call " << i << " " << ref.log[i].name << " " << fake::utf8(ref.log[i].subject)
                    << " fits no role of the oracle";
      continue;
    }
    if (role == Role::unfailable) continue;
    for (const win::DWORD code : sweep::codes_for(ref.log[i].name, extended)) {
      if (::testing::Test::HasFatalFailure()) return counts;
      sweep_case(run, scale, ref, i, role, code, true);
      ++counts.once;
      if (for_ever_differs(role)) {
        sweep_case(run, scale, ref, i, role, code, false);
        ++counts.for_ever;
      }
    }
  }
  return counts;
}

class SweepTest : public FakeWindowsTest {};

TEST_F(SweepTest, EveryCallFailingInTurnEndsAsItsRoleDemands) {
  sweep::sweep_all("sweep", representative_runs(), sweep_run);
}

}  // namespace
