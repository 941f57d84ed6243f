// Reliability of whole runs on the in-memory Windows: a run cut short at
// any step loses nothing and a second run finishes the job; the walk holds
// as many handles as the tree is deep, not as it is wide; deep trees and
// link cycles end; a full disk or a missing standard output ends the run as
// documented.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "core/errors.h"
#include "update/fatal.h"
#include "update/staged.h"
#include "update/streams.h"

namespace {

constexpr char16_t kCommandLine[] = u"\"C:\\App\\update.exe\" app.dat";

// A fresh process in a fresh world, for loops that run the updater more
// than once in one test.
void fresh_world() {
  fake::reset();
  reset_streams();
  reset_fatal_state();
}

// The staged files of the interrupted-run tests: targets with distinct old
// contents, staged files with distinct new ones, in two directories.
struct StagedFile {
  std::u16string target;
  std::u16string staged;
  std::string old_content;
  std::string new_content;
};

std::vector<StagedFile> make_staged_tree(std::size_t count) {
  fake::make_file(u"C:\\App\\app.dat", "app");
  std::vector<StagedFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::u16string dir = i % 2 == 0 ? u"C:\\App\\" : u"C:\\App\\lib\\";
    const std::u16string name = u"f" + fake::utf16(std::to_string(i)) + u".bin";
    StagedFile f{dir + name, dir + u"_new_" + name, "old " + std::to_string(i) + std::string(i, 'o'),
                 "new " + std::to_string(i) + std::string(2 * i + 3, 'n')};
    fake::make_file(f.target, f.old_content);
    fake::make_file(f.staged, f.new_content);
    files.push_back(std::move(f));
  }
  return files;
}

// After any end of a run: every target holds its old or its new content in
// full, and its staged file is there exactly while the target is old.
// Returns how many targets are new.
std::size_t check_whole(const std::vector<StagedFile>& files) {
  std::size_t replaced = 0;
  for (const StagedFile& f : files) {
    const auto content = fake::content(f.target);
    EXPECT_TRUE(content == f.old_content || content == f.new_content) << fake::utf8(f.target);
    const bool is_new = content == f.new_content;
    EXPECT_EQ(fake::exists(f.staged), !is_new) << fake::utf8(f.staged);
    if (is_new) ++replaced;
  }
  return replaced;
}

// A fault that ends the run during the nth staged file, and how it ends.
struct Interruption {
  const char* name;
  const char* call;
  win::DWORD error;
  bool on_target;  // the fault names the nth target; otherwise the nth call fails
  std::uint32_t status;
  const char* message;  // begins the line that reports it (stdout or stderr)
};

class ReliabilityTest : public FakeWindowsTest {};

TEST_F(ReliabilityTest, RunCutShortAtAnyStepLosesNothingAndARerunFinishes) {
  constexpr std::size_t kFiles = 6;
  const std::vector<Interruption> interruptions = {
      {"rename fails", "MoveFileExW", 5, false, 101, "Failed to rename: Os { code: 5, kind: PermissionDenied"},
      {"target cannot be opened", "CreateFileW", 5, true, 1, "Something failed when waiting for lock to release on "},
      {"stdout is full", "NtWriteFile", 112, false, 101, "failed printing to stdout: "},
  };
  for (const Interruption& cut : interruptions) {
    for (std::size_t n = 1; n <= kFiles; ++n) {
      SCOPED_TRACE(std::string(cut.name) + " at file " + std::to_string(n));
      fresh_world();
      const auto files = make_staged_tree(kFiles);
      fake::set_command_line(kCommandLine);
      fake::Fault& fault = fake::fail(cut.call, cut.error);
      if (cut.on_target) {
        // The files are handled in listing order: the walk meets the
        // install directory's own files first, then lib\.
        fault.on(files[n - 1].target);
      } else if (std::string(cut.call) == "NtWriteFile") {
        fault.on(u"stdout").at(static_cast<unsigned>(n));
      } else {
        fault.at(static_cast<unsigned>(n));
      }
      const RunResult first = run();
      EXPECT_EQ(first.status, cut.status);
      EXPECT_NE((first.out + first.err).find(cut.message), std::string::npos) << first.out << first.err;
      EXPECT_TRUE(fake::processes().empty()) << "launched after an interrupted run";
      EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
      const std::size_t replaced = check_whole(files);
      // The nth call belongs to the nth file handled: those before it are done.
      if (!cut.on_target) {
        EXPECT_EQ(replaced, n - 1);
      }
      EXPECT_LT(replaced, kFiles);

      fake::clear_faults();
      reset_streams();
      reset_fatal_state();
      const RunResult second = run();
      EXPECT_EQ(second.status, 0u) << second.out << second.err;
      EXPECT_EQ(check_whole(files), kFiles);
      EXPECT_EQ(fake::processes().size(), 1u);
      EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
    }
  }
}

// The most handles open at once, replayed from the call log. In the trees
// below every search and every open succeeds, so each FindFirstFileW and
// CreateFileW adds one handle and each FindClose and CloseHandle takes one.
std::size_t peak_open_handles() {
  long open = 0;
  long peak = 0;
  for (const fake::Call& call : fake::log()) {
    if (call.faulted) continue;
    if (call.name == "FindFirstFileW" || call.name == "CreateFileW") {
      ++open;
    } else if (call.name == "FindClose" || call.name == "CloseHandle") {
      --open;
    }
    peak = std::max(peak, open);
  }
  EXPECT_EQ(open, 0) << "the replay lost count";
  return static_cast<std::size_t>(peak);
}

struct WalkShape {
  const char* name;
  fake::Tree lines;
  std::size_t depth;  // directories listed at once at the deepest point
};

// Each level of nesting holds one search while its subdirectories are
// walked, and a probe is closed before the next entry: the high-water mark
// follows the depth of the tree, however many entries it has.
TEST_F(ReliabilityTest, WalkHoldsHandlesForTheDepthNotTheEntries) {
  WalkShape wide{"10,000 entries, 3 levels", {}, 3};
  for (int d = 0; d < 10; ++d) {
    for (int e = 0; e < 10; ++e) {
      const std::u16string dir =
          u"d" + fake::utf16(std::to_string(d)) + u"\\e" + fake::utf16(std::to_string(e)) + u"\\";
      for (int f = 0; f < 98; ++f) wide.lines.push_back(dir + u"f" + fake::utf16(std::to_string(f)));
      wide.lines.push_back(dir + u"_new_f0");
    }
  }
  // One wide directory (the in-memory Windows finds names by a linear
  // search, so its width costs time quadratically: 2,000 is wide enough).
  WalkShape flat{"2,000 files in one directory", {}, 1};
  for (int f = 0; f < 2000; ++f) flat.lines.push_back(u"f" + fake::utf16(std::to_string(f)));
  flat.lines.push_back(u"_new_f0");
  WalkShape deep{"40 levels", {}, 40};
  std::u16string chain;
  for (int level = 1; level < 40; ++level) chain += u"d\\";
  deep.lines = {chain + u"_new_x", chain + u"x"};

  for (const WalkShape& shape : {wide, flat, deep}) {
    SCOPED_TRACE(shape.name);
    fake::reset();
    make_tree(u"C:\\App", shape.lines);
    fake::clear_log();
    std::vector<Path> staged;
    collect_staged_files(u"C:\\App", staged);
    const std::size_t expected_staged = shape.depth == 3 ? 100 : 1;
    EXPECT_EQ(staged.size(), expected_staged);
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
    const std::size_t peak = peak_open_handles();
    EXPECT_GE(peak, shape.depth);
    EXPECT_LE(peak, shape.depth + 1) << "one search per level and at most one probe";
  }
}

struct HostileTree {
  const char* name;
  fake::Tree lines;
  std::uint32_t status;
  std::vector<std::u16string> replaced;  // targets that end with "new"
  const char* err;                       // begins standard error; empty: nothing
};

std::u16string deep_chain(int levels) {
  std::u16string chain;
  for (int level = 0; level < levels; ++level) chain += u"level\\";
  return chain;
}

// Deep trees and directory-link cycles end, with the status that the walk
// rules give: a link back to a directory being walked is not entered again,
// while a directory reached both directly and through links is walked
// twice, so its staged file comes up twice and the second rename fails.
TEST_F(ReliabilityTest, DeepTreesAndLinkCyclesEnd) {
  const std::u16string deep = deep_chain(200);
  const std::vector<HostileTree> trees = {
      {"200 levels deep", {deep + u"a=old", deep + u"_new_a=new"}, 0, {deep + u"a"}, ""},
      {"a link to its own directory", {u"X\\self->C:\\App\\X", u"X\\a=old", u"X\\_new_a=new"}, 0, {u"X\\a"}, ""},
      {"a link up to the install directory",
       {u"sub\\up->C:\\App", u"sub\\a=old", u"sub\\_new_a=new"},
       0,
       {u"sub\\a"},
       ""},
      {"a ring of three links, staged file outside it",
       {u"X\\l1->C:\\App\\Y", u"Y\\l2->C:\\App\\Z", u"Z\\l3->C:\\App\\X", u"a=old", u"_new_a=new"},
       0,
       {u"a"},
       ""},
      {"a ring of three links, staged file inside it",
       {u"X\\l1->C:\\App\\Y", u"Y\\l2->C:\\App\\Z", u"Z\\l3->C:\\App\\X", u"Y\\b=old", u"Y\\_new_b=new"},
       101,
       {u"Y\\b"},
       "thread 'main'"},
      {"a link to a file and a broken link are passed over",
       {u"file~>C:\\App\\a", u"broken->C:\\App\\gone", u"a=old", u"_new_a=new"},
       0,
       {u"a"},
       ""},
  };
  for (const HostileTree& t : trees) {
    SCOPED_TRACE(t.name);
    fresh_world();
    make_tree(u"C:\\App", t.lines);
    fake::make_file(u"C:\\App\\app.dat", "app");
    const RunResult r = run(kCommandLine);
    EXPECT_EQ(r.status, t.status) << r.out << r.err;
    EXPECT_EQ(r.err.substr(0, std::string(t.err).size()), t.err) << r.err;
    if (t.status == 101) {
      EXPECT_NE(r.err.find("Failed to rename: Os { code: 2, kind: NotFound"), std::string::npos);
    }
    for (const std::u16string& target : t.replaced) EXPECT_EQ(fake::content(u"C:\\App\\" + target), "new");
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

// The walk tells a link back to a directory being walked by the
// directories' identities, read when the first link is met. When one of
// them cannot be read the link is passed over, as an entry whose probe
// fails is: entering it would go round the cycle once more, meet the
// cycle's staged files a second time and stop at their second rename
// after part of the update is installed.
TEST_F(ReliabilityTest, LinkIsPassedOverWhenADirectoryOfTheWalkCannotBeIdentified) {
  struct Case {
    const char* name;
    const char16_t* directory;  // whose identity read fails
    unsigned nth;               // the link's own probe reads the looping directory's first
  };
  const std::vector<Case> cases = {
      {"the install directory", u"C:\\App", 1},
      {"the directory the link points back to", u"C:\\App\\loop", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_world();
    make_tree(u"C:\\App",
              {u"app.dat", u"loop\\back->C:\\App\\loop", u"loop\\l=old", u"loop\\_new_l=new", u"a=old", u"_new_a=new"});
    fake::fail("GetFileInformationByHandle", 5).on(c.directory).at(c.nth);
    const RunResult r = run(kCommandLine);
    EXPECT_EQ(r.status, 0u) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fake::faults_fired(), std::vector<unsigned>{1});
    EXPECT_EQ(fake::content(u"C:\\App\\a"), "new");
    EXPECT_EQ(fake::content(u"C:\\App\\loop\\l"), "new");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  }
}

// A walk stopped by a fatal stop six levels down closes every search that
// was open above it.
TEST_F(ReliabilityTest, FatalStopDeepInTheWalkClosesEverySearch) {
  make_tree(u"C:\\App", {u"app.dat", u"a=old", u"_new_a=new", u"1\\2\\3\\4\\5\\6\\x", u"1\\2\\3\\4\\5\\_new_y"});
  fake::deny_listing(u"C:\\App\\1\\2\\3\\4\\5\\6");
  const RunResult r = run(kCommandLine);
  EXPECT_EQ(r.status, 101u);
  EXPECT_NE(r.err.find("Failed to open dir: Os { code: 5, kind: PermissionDenied"), std::string::npos) << r.err;
  EXPECT_EQ(fake::content(u"C:\\App\\a"), "old");
  EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  // Every search but the refused one was closed.
  EXPECT_EQ(fake::count("FindFirstFileW"), fake::count("FindClose") + 1);
}

// Standard output on a full disk is a fatal stop before anything is
// renamed; a standard output that is missing or closed swallows the lines
// and the run goes on. A closed handle cannot be duplicated for the child,
// so that launch fails, silently, as every failed launch does.
TEST_F(ReliabilityTest, StdoutFullMissingOrClosed) {
  struct Case {
    const char* name;
    fake::StreamKind kind;
    bool full;
    std::uint32_t status;
    bool launched;
  };
  const std::vector<Case> cases = {
      {"a full disk", fake::StreamKind::Pipe, true, 101, false},
      {"no handle", fake::StreamKind::None, false, 0, true},
      {"INVALID_HANDLE_VALUE", fake::StreamKind::Invalid, false, 0, true},
      {"a handle that was closed", fake::StreamKind::Closed, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_world();
    make_tree(u"C:\\App", {u"app.dat", u"a=old", u"_new_a=new", u"lib\\b=old", u"lib\\_new_b=new"});
    fake::set_stream(fake::Std::Out, {c.kind, std::nullopt, false});
    if (c.full) fake::fail("NtWriteFile", 112).on(u"stdout").always();
    const RunResult r = run(kCommandLine);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.full) {
      EXPECT_NE(r.err.find("failed printing to stdout: " + render_display(Error::os(112)) + "\n"), std::string::npos)
          << r.err;
      EXPECT_EQ(fake::content(u"C:\\App\\a"), "old");
      EXPECT_TRUE(fake::exists(u"C:\\App\\_new_a"));
      EXPECT_TRUE(fake::processes().empty());
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(fake::content(u"C:\\App\\a"), "new");
      EXPECT_EQ(fake::content(u"C:\\App\\lib\\b"), "new");
      EXPECT_EQ(fake::processes().size(), c.launched ? 1u : 0u);
    }
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

}  // namespace
