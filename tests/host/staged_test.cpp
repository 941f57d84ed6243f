// Staged files: the walk that finds them, the wait for each target's
// release, the pause between probes, and the rename over the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "update/staged.h"

namespace {

using namespace win;

constexpr char16_t kLone = 0xD800;  // an unpaired surrogate
const std::string kReplacementChar = "\xEF\xBF\xBD";
// The logged arguments of the open for writing that tests whether a target is free. Tests tell it
// from other CreateFileW calls by comparing the whole text, so a change in any value of that open
// has to be made here too.
constexpr const char* kWriteProbe = "access=0x40000000 share=0x7 disposition=3 flags=0x0";

std::string replacing(const std::string& staged, const std::string& target) {
  return "Replacing " + staged + " with " + target + "\n";
}

std::string wait_failed(const std::string& target, const std::string& error) {
  return "Something failed when waiting for lock to release on " + target + ": " + error + "\n";
}

// The message of a fatal-stop report: the line after the header.
std::string stop_message(const std::string& err) {
  // The result is the text between the first and the second newline. It is empty when there is no
  // newline, and it reaches the end of the report when the second newline is missing.
  const auto start = err.find('\n');
  if (start == std::string::npos) return {};
  const auto end = err.find('\n', start + 1);
  return err.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Collects the argument texts of one function in call order, so that a comparison checks the
// number of calls along with their arguments.
std::vector<std::string> args_of(std::string_view name) {
  std::vector<std::string> out;
  for (const auto& call : fake::log()) {
    if (call.name == name) out.push_back(call.args);
  }
  return out;
}

// What the program has open at each pause, recorded as it pauses.
class PauseWatch {
 public:
  PauseWatch() {
    // The callback captures this object's address, which is why copying is deleted and the
    // destructor takes the callback away before the vector it fills is gone. A watch has to be
    // created before run() to see the pauses.
    fake::on_pause([this] { open.push_back(fake::open_handles_text()); });
  }
  ~PauseWatch() { fake::on_pause({}); }
  PauseWatch(const PauseWatch&) = delete;
  PauseWatch& operator=(const PauseWatch&) = delete;
  // Has one entry per pause; an empty string means that nothing was open then.
  std::vector<std::string> open;
};

class StagedTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(u"C:\\App", {u"update.exe=MZ updater", u"mirn.exe=MZ old"});
    // The argument matters: without one the staged files would not be looked for. It names
    // mirn.exe from the tree above, so the existence test passes and run() reaches the walk.
    fake::set_command_line(u"\"C:\\App\\update.exe\" mirn.exe");
    fake::set_sleep_limit(1000);
  }

  // Runs the walk by itself, without waits or renames, so the found paths can be compared and the
  // tree stays as it was.
  static std::vector<Path> collect(const Path& dir = u"C:\\App") {
    std::vector<Path> staged;
    collect_staged_files(dir, staged);
    return staged;
  }

  // A fresh world for the next row of a table, after the checks that the
  // fixture makes at the end of a test.
  void restart() {
    // The open handles and recorded problems belong to the finished row and have to be checked
    // before SetUp() replaces its world.
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
    for (const auto& p : fake::problems()) ADD_FAILURE() << p;
    SetUp();
  }

  // Leaves the standard output and the tree to the caller, because a stop during the replacements
  // can follow files that were already announced and renamed.
  static void expect_stop(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 101u);
    EXPECT_TRUE(r.via_crt);
    EXPECT_EQ(stop_message(r.err), message) << r.err;
    EXPECT_TRUE(fake::processes().empty());
  }
};

// ---------------------------------------------------------------------------
// The walk.

TEST_F(StagedTest, WalkIsDepthFirstInListingOrderAndEachFileIsRenamedBeforeTheNext) {
  // Directories stand between files on purpose: sub comes after _new_a and before _new_d, so
  // everything below sub, including deeper, has to be finished before _new_d is taken.
  make_tree(u"C:\\App", {u"_new_a=A", u"a=a", u"sub\\_new_b=B", u"sub\\b=b", u"sub\\deeper\\_new_c=C",
                         u"sub\\deeper\\c=c", u"_new_d=D", u"d=d", u"z\\_new_e=E", u"z\\e=e"});
  const RunResult r = run();
  EXPECT_EQ(r.status, 0u);
  EXPECT_FALSE(r.via_crt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, replacing("C:\\App\\_new_a", "C:\\App\\a") + replacing("C:\\App\\sub\\_new_b", "C:\\App\\sub\\b") +
                       replacing("C:\\App\\sub\\deeper\\_new_c", "C:\\App\\sub\\deeper\\c") +
                       replacing("C:\\App\\_new_d", "C:\\App\\d") + replacing("C:\\App\\z\\_new_e", "C:\\App\\z\\e"));
  EXPECT_EQ(read_tree(u"C:\\App"),
            (fake::Tree{u"update.exe=MZ updater", u"mirn.exe=MZ old", u"a=A", u"sub\\", u"sub\\b=B", u"sub\\deeper\\",
                        u"sub\\deeper\\c=C", u"d=D", u"z\\", u"z\\e=E"}));
  ASSERT_EQ(fake::processes().size(), 1u);

  // Per file: the line, the write probe, the rename; all before the next line.
  std::vector<std::string> steps;
  for (const auto& call : fake::log()) {
    // The expected list has one "line" step per announcement, so each line must reach standard
    // output in a write of its own, before the probe. Output held back until the end would move
    // these steps behind the renames.
    if (call.name == "NtWriteFile" && fake::utf8(call.subject) == "stdout") steps.push_back("line");
    if (call.name == "CreateFileW" && call.args == kWriteProbe) steps.push_back("probe " + fake::utf8(call.subject));
    if (call.name == "MoveFileExW") {
      // Flag 0x1 lets the rename replace an existing target.
      EXPECT_EQ(call.args, "flags=0x1");
      steps.push_back("rename " + fake::utf8(call.subject) + " " + fake::utf8(call.other));
    }
  }
  const std::vector<std::string> expected = {
      "line",
      "probe C:\\App\\a",
      "rename C:\\App\\_new_a C:\\App\\a",
      "line",
      "probe C:\\App\\sub\\b",
      "rename C:\\App\\sub\\_new_b C:\\App\\sub\\b",
      "line",
      "probe C:\\App\\sub\\deeper\\c",
      "rename C:\\App\\sub\\deeper\\_new_c C:\\App\\sub\\deeper\\c",
      "line",
      "probe C:\\App\\d",
      "rename C:\\App\\_new_d C:\\App\\d",
      "line",
      "probe C:\\App\\z\\e",
      "rename C:\\App\\z\\_new_e C:\\App\\z\\e",
  };
  EXPECT_EQ(steps, expected) << fake::log_text();
}

TEST_F(StagedTest, OnlyReparsePointsAreProbedAndLinksToDirectoriesEntered) {
  make_tree(u"C:\\Other", {u"_new_o"});
  // "->" makes a link to a directory and "~>" one to a file; the target of "gone" does not exist.
  // _NEW_x and _New_y differ from the prefix in case alone and must not be collected.
  make_tree(u"C:\\App", {u"plain.txt", u"d\\", u"l->C:\\Other", u"fl~>C:\\App\\plain.txt", u"gone->C:\\Nowhere",
                         u"hidden\\_NEW_x", u"_New_y", u"_new_z"});
  fake::clear_log();
  // A file found through a link keeps the path by which it was reached, here below C:\App\l and
  // not below C:\Other.
  EXPECT_EQ(collect(), (std::vector<Path>{u"C:\\App\\l\\_new_o", u"C:\\App\\_new_z"}));
  // The link to a file and the dangling link are absent: they are probed, but since they lead to
  // no directory they are not listed.
  EXPECT_EQ(fake::subjects("FindFirstFileW"),
            (std::vector<std::u16string>{u"C:\\App\\*", u"C:\\App\\d\\*", u"C:\\App\\l\\*", u"C:\\App\\hidden\\*"}));
  // Plain files and plain directories are known from the listing.
  for (const char16_t* entry : {u"C:\\App\\plain.txt", u"C:\\App\\update.exe", u"C:\\App\\_new_z", u"C:\\App\\_New_y",
                                u"C:\\App\\d", u"C:\\App\\hidden"}) {
    EXPECT_EQ(fake::count("CreateFileW", entry), 0u) << fake::utf8(entry) << " was probed";
  }
  // At least one open is demanded and not an exact number, because deciding about an entry can
  // take a further attempt.
  for (const char16_t* entry : {u"C:\\App\\l", u"C:\\App\\fl", u"C:\\App\\gone"}) {
    EXPECT_GE(fake::count("CreateFileW", entry), 1u) << fake::utf8(entry) << " was not probed";
  }
}

struct UnlistableDirectory {
  const char* name;
  std::function<void()> setup;
  std::string stop;  // the fatal stop's message; empty: the directory is passed over
};

// A plain directory is entered without a probe; only when its own listing
// fails is it probed, and that probe decides as it would have beforehand.
TEST_F(StagedTest, PlainDirectoryWhoseListingFailsIsProbedThen) {
  // The probe after the failed listing answers whether the directory is still there. If it is, the
  // listing's own error becomes the fatal stop; if it has gone, the walk continues with the next
  // entry.
  const std::vector<UnlistableDirectory> cases = {
      {"denied", [] { fake::deny_listing(u"C:\\App\\sub"); },
       "Failed to open dir: Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" }"},
      {"denied, and its open denied too (the probe's fallback finds it)",
       [] {
         fake::deny_listing(u"C:\\App\\sub");
         fake::deny_open(u"C:\\App\\sub");
       },
       "Failed to open dir: Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" }"},
      {"vanished between its parent's listing and its own",
       [] {
         // Both calls fail once for this directory: the listing finds no path, and the probe that
         // follows finds no entry. If the listing alone failed this way, the run would stop with
         // code 3.
         fake::fail("FindFirstFileW", ERROR_PATH_NOT_FOUND).on(u"C:\\App\\sub\\*");
         fake::fail("CreateFileW", ERROR_FILE_NOT_FOUND).on(u"C:\\App\\sub");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    make_tree(u"C:\\App", {u"_new_a=A", u"a=a", u"sub\\_new_b=B", u"sub\\b=b", u"_new_c=C", u"c=c"});
    c.setup();
    fake::clear_log();
    const RunResult r = run();
    // Exactly one open shows that the directory was not probed before its listing as well.
    EXPECT_EQ(fake::count("CreateFileW", u"C:\\App\\sub"), 1u) << fake::log_text();
    if (c.stop.empty()) {
      EXPECT_EQ(r.status, 0u);
      EXPECT_EQ(r.err, "");
      // Passing over sub skips _new_b but does not end the walk, as _new_c behind it is still
      // replaced.
      EXPECT_EQ(r.out, replacing("C:\\App\\_new_a", "C:\\App\\a") + replacing("C:\\App\\_new_c", "C:\\App\\c"));
    } else {
      expect_stop(r, c.stop);
      EXPECT_EQ(r.out, "");
      // _new_a is listed before sub and still stays: the walk finishes before the first
      // replacement begins, so a stop within it leaves the tree unchanged.
      EXPECT_EQ(fake::content(u"C:\\App\\_new_a"), "A");
    }
  }
}

TEST_F(StagedTest, SearchPatternGetsTheVerbatimPrefixFrom248Units) {
  for (const std::size_t length : {244u, 245u}) {
    SCOPED_TRACE(length);
    // "C:\App\" has 7 units, so the directory gets exactly the wanted length.
    const Path dir = u"C:\\App\\" + std::u16string(length - 7, u'x');
    fake::make_file(dir + u"\\_new_f");
    fake::clear_log();
    EXPECT_EQ(collect(dir), (std::vector<Path>{dir + u"\\_new_f"}));
    const Path pattern = dir + u"\\*";
    // "\*" adds 2 units and the terminator 1. A directory of 244 gives 247 in all and stays plain;
    // one of 245 gives 248 and gets the prefix. The prefix is for the call alone, as the collected
    // path does not carry it.
    EXPECT_EQ(fake::subjects("FindFirstFileW").front(), length < 245 ? pattern : u"\\\\?\\" + pattern);
  }
}

TEST_F(StagedTest, CantAccessRetryDecidesWhetherAnEntryIsWalked) {
  make_tree(u"C:\\Other", {u"_new_o"});
  make_tree(u"C:\\App", {u"locked\\_new_x", u"linked->C:\\Other"});
  // A reparse point that is no link, so that the probe decides.
  fake::set_reparse_tag(u"C:\\App\\locked", fake::kAppExecLink);
  fake::fail("CreateFileW", ERROR_CANT_ACCESS_FILE).on(u"C:\\App\\locked");  // the followed open only
  fake::cant_access(u"C:\\App\\linked");
  // An entry whose open fails with this error is tried again without following it. That second
  // open works for the locked directory, which is therefore walked, but does not make the link one
  // that is entered.
  EXPECT_EQ(collect(), (std::vector<Path>{u"C:\\App\\locked\\_new_x"}));
}

// A directory with the prefix is treated like a staged file: its name is enough to collect it, so
// it is neither probed nor listed and _new_inner is not found. The later run then fails in the
// wait, since its target plugins is a directory.
TEST_F(StagedTest, PrefixedDirectoryIsCollectedAndNotEntered) {
  make_tree(u"C:\\App", {u"_new_plugins\\_new_inner", u"plugins\\inner"});
  EXPECT_EQ(collect(), (std::vector<Path>{u"C:\\App\\_new_plugins"}));
  EXPECT_EQ(fake::count("FindFirstFileW", u"C:\\App\\_new_plugins\\*"), 0u);
  EXPECT_EQ(fake::count("CreateFileW", u"C:\\App\\_new_plugins"), 0u);

  const RunResult r = run();  // a directory cannot be opened for writing
  EXPECT_EQ(r.status, 1u);
  EXPECT_TRUE(r.out.starts_with(replacing("C:\\App\\_new_plugins", "C:\\App\\plugins") +
                                "Something failed when waiting for lock to release on C:\\App\\plugins: Os { code: "))
      << r.out;
  EXPECT_TRUE(fake::is_dir(u"C:\\App\\_new_plugins"));
}

TEST_F(StagedTest, LinkCyclesEndAndCollectEachFileOnce) {
  // The three links lead from a directory to itself, to a directory two levels up and to the root
  // of the walk. Each would be endless if it were followed without regard to the directories
  // already being walked.
  make_tree(u"C:\\App", {u"one\\_new_1", u"one\\self->C:\\App\\one", u"d1\\_new_a", u"d1\\d2\\_new_b",
                         u"d1\\d2\\d3\\_new_c", u"d1\\d2\\d3\\back->C:\\App\\d1", u"loop->C:\\App"});
  // A walk that goes round the cycles stops here with a fatal stop instead of
  // running for a very long time.
  fake::fail("FindFirstFileW", ERROR_INVALID_PARAMETER).containing(u"\\*").at(100);
  // The expected paths go through the real directories; none passes through self, back or loop.
  EXPECT_EQ(collect(), (std::vector<Path>{u"C:\\App\\one\\_new_1", u"C:\\App\\d1\\_new_a", u"C:\\App\\d1\\d2\\_new_b",
                                          u"C:\\App\\d1\\d2\\d3\\_new_c"}));
}

TEST_F(StagedTest, EmptyListingOfASubdirectoryIsNoFailure) {
  make_tree(u"C:\\App", {u"sub\\_new_hidden", u"_new_a=A", u"a"});
  // The file-not-found code from a first listing call means that there are no entries, so
  // _new_hidden is left out and the run goes on. The path-not-found code from the same call is a
  // failure as long as the directory can still be opened.
  fake::fail("FindFirstFileW", ERROR_FILE_NOT_FOUND).on(u"C:\\App\\sub\\*");
  const RunResult r = run();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, replacing("C:\\App\\_new_a", "C:\\App\\a"));
}

struct ListingFailure {
  const char* name;
  std::function<void()> setup;
  std::string message;
};

// A failure to start a listing and a failure to get a further entry have different texts, and both
// keep the system's error. Either one stops the run while the staged paths are still being
// gathered, so even _new_a, found earlier, keeps its name.
TEST_F(StagedTest, ListingFailuresStopBeforeAnythingIsReplaced) {
  const std::string denied = "Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" }";
  const std::vector<ListingFailure> cases = {
      {"install directory denied", [] { fake::deny_listing(u"C:\\App"); }, "Failed to open dir: " + denied},
      {"subdirectory denied", [] { fake::deny_listing(u"C:\\App\\sub"); }, "Failed to open dir: " + denied},
      {"path not found", [] { fake::fail("FindFirstFileW", 3).on(u"C:\\App\\sub\\*"); },
       "Failed to open dir: Os { code: 3, kind: NotFound, message: \"The system cannot find the path specified.\" }"},
      {"entry of the install directory", [] { fake::fail("FindNextFileW", 1).on(u"C:\\App\\*").at(3); },
       "Failed to read entry: Os { code: 1, kind: Uncategorized, message: \"Incorrect function.\" }"},
      {"entry of a subdirectory", [] { fake::fail("FindNextFileW", 87).on(u"C:\\App\\sub\\*"); },
       "Failed to read entry: Os { code: 87, kind: InvalidInput, message: \"The parameter is incorrect.\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    make_tree(u"C:\\App", {u"_new_a=A", u"a=a", u"sub\\_new_b=B", u"sub\\b=b", u"_new_c=C", u"c=c"});
    // The snapshot is taken before the failure is set up and compared with the tree after the run,
    // which covers names and contents in one check.
    const fake::Tree before = read_tree(u"C:\\App");
    c.setup();
    const RunResult r = run();
    expect_stop(r, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_tree(u"C:\\App"), before);
    // A stop raised in the middle of the walk must still close the search handles of the
    // directories it was in.
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

// ---------------------------------------------------------------------------
// Names.

TEST_F(StagedTest, StagedNameThatIsNotUnicodeStopsAfterTheEarlierFiles) {
  // The walk accepts such a name; the target name is worked out when the file's turn comes. That
  // is why _new_a is already replaced at the stop, while _new_c behind it is not touched.
  const std::u16string bad = u"_new_" + std::u16string(1, kLone) + u"x";
  make_tree(u"C:\\App", {u"_new_a=A", u"a=a", bad, u"_new_c=C", u"c=c"});
  const RunResult r = run();
  expect_stop(r, "Filename must be valid UTF-8");
  EXPECT_EQ(r.out, replacing("C:\\App\\_new_a", "C:\\App\\a"));
  EXPECT_EQ(fake::content(u"C:\\App\\a"), "A");
  EXPECT_TRUE(fake::exists(u"C:\\App\\" + bad));
  EXPECT_EQ(fake::content(u"C:\\App\\_new_c"), "C");
  EXPECT_EQ(fake::content(u"C:\\App\\c"), "c");
}

// Just the file's own name has to be valid Unicode. The directory part is kept as UTF-16 for the
// probe and the rename, and the surrogate is replaced by U+FFFD in the printed line alone.
TEST_F(StagedTest, DirectoryNameThatIsNotUnicodeDoesNoHarm) {
  const std::u16string dir = u"C:\\App\\d" + std::u16string(1, kLone);
  fake::make_file(dir + u"\\_new_f", "F");
  fake::make_file(dir + u"\\f", "f");
  const RunResult r = run();
  EXPECT_EQ(r.status, 0u);
  const std::string shown = "C:\\App\\d" + kReplacementChar;
  EXPECT_EQ(r.out, replacing(shown + "\\_new_f", shown + "\\f"));
  EXPECT_EQ(fake::content(dir + u"\\f"), "F");
  EXPECT_FALSE(fake::exists(dir + u"\\_new_f"));
}

// ---------------------------------------------------------------------------
// The release wait.

struct WaitFailure {
  const char* name;
  fake::Tree tree;  // below C:\App, after "_new_first" and "first"
  // May be empty when the tree by itself brings about the failure.
  std::function<void()> setup;
  std::string staged, target;
  std::string error;  // the rendering; empty: only "Os { code: " is checked
};

TEST_F(StagedTest, WaitFailuresEndWithStatusOneAndLeaveTheRestStaged) {
  // A lock violation is not treated like a target held by another program: it ends the wait at
  // once, even though it would be repeated. A new file without an existing target fails too,
  // because the probe opens existing files and does not create one. For the bare name "_new_"
  // nothing is left after the prefix, so the target is the directory path "C:\App\".
  const std::vector<WaitFailure> cases = {
      {"read-only target",
       {u"_new_ro.dll=new", u"ro.dll=old"},
       [] { fake::set_read_only(u"C:\\App\\ro.dll"); },
       "C:\\App\\_new_ro.dll",
       "C:\\App\\ro.dll",
       "Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" }"},
      {"lock violation",
       {u"_new_ro.dll=new", u"ro.dll=old"},
       [] { fake::fail("CreateFileW", ERROR_LOCK_VIOLATION).on(u"C:\\App\\ro.dll").always(); },
       "C:\\App\\_new_ro.dll",
       "C:\\App\\ro.dll",
       "Os { code: 33, kind: Uncategorized, message: \"The process cannot access the file because another process "
       "has locked a portion of the file.\" }"},
      {"target does not exist",
       {u"_new_added.dll=new"},
       {},
       "C:\\App\\_new_added.dll",
       "C:\\App\\added.dll",
       "Os { code: 2, kind: NotFound, message: \"The system cannot find the file specified.\" }"},
      {"named exactly _new_", {u"_new_=x"}, {}, "C:\\App\\_new_", "C:\\App\\", ""},
      {"target is a directory", {u"_new_data=x", u"data\\"}, {}, "C:\\App\\_new_data", "C:\\App\\data", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Three calls fix the listing order: a file that succeeds, the failing one, and one that must
    // not be reached.
    make_tree(u"C:\\App", {u"_new_first=1", u"first=0"});
    make_tree(u"C:\\App", c.tree);
    make_tree(u"C:\\App", {u"_new_last=1", u"last=0"});
    if (c.setup) c.setup();
    const RunResult r = run();
    EXPECT_EQ(r.status, 1u);
    EXPECT_FALSE(r.via_crt);
    EXPECT_EQ(r.err, "");
    const std::string head = replacing("C:\\App\\_new_first", "C:\\App\\first") + replacing(c.staged, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(r.out.starts_with(head + "Something failed when waiting for lock to release on " + c.target +
                                    ": Os { code: "))
          << r.out;
      // The search starts behind the known lines, so the next newline has to be the last
      // character: one error line and nothing after it.
      EXPECT_EQ(r.out.find('\n', head.size()), r.out.size() - 1) << r.out;
    } else {
      EXPECT_EQ(r.out, head + wait_failed(c.target, c.error));
    }
    EXPECT_EQ(fake::content(u"C:\\App\\first"), "1");
    EXPECT_TRUE(fake::exists(fake::utf16(c.staged)));
    EXPECT_EQ(fake::content(u"C:\\App\\_new_last"), "1");
    EXPECT_TRUE(fake::processes().empty());
    // None of these errors leads to a pause and a second try.
    EXPECT_TRUE(fake::pauses().empty());
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

TEST_F(StagedTest, HeldTargetIsProbedEvery100msUntilReleased) {
  make_tree(u"C:\\App", {u"_new_mirn.exe=MZ new"});
  const auto running = fake::hold_open(u"C:\\App\\mirn.exe");  // a running program: read sharing only
  // The first three probes find the file held and are each followed by a pause. The fourth finds
  // it free, which gives 4 write probes but 3 pauses, 3 timers and 3 waits.
  fake::release_after_probes(running, 3);
  const PauseWatch watch;
  const RunResult r = run();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, replacing("C:\\App\\_new_mirn.exe", "C:\\App\\mirn.exe"));
  EXPECT_EQ(fake::content(u"C:\\App\\mirn.exe"), "MZ new");
  // Pauses are counted in units of 100 ns, so 1,000,000 units are 100 ms.
  EXPECT_EQ(fake::pauses(), (std::vector<std::int64_t>{1000000, 1000000, 1000000}));
  const auto opens = args_of("CreateFileW");
  EXPECT_EQ(std::count(opens.begin(), opens.end(), std::string(kWriteProbe)), 4);
  const std::vector<std::string> timers(3, "flags=0x2 access=0x1f0003");
  EXPECT_EQ(args_of("CreateWaitableTimerExW"), timers);
  // A negative due time counts from now, and a period of 0 makes the timer fire once. The wait on
  // it has no time limit of its own: 4294967295 is INFINITE.
  EXPECT_EQ(args_of("SetWaitableTimer"), std::vector<std::string>(3, "due=-1000000 period=0"));
  EXPECT_EQ(args_of("WaitForSingleObject"), std::vector<std::string>(3, "ms=4294967295"));
  EXPECT_EQ(fake::count("Sleep"), 0u);
  // Nothing but the pause's own timer is open while the updater waits.
  EXPECT_EQ(watch.open, std::vector<std::string>(3, "timer\n"));
}

TEST_F(StagedTest, TargetHeldWithWriteSharingCountsAsReleased) {
  make_tree(u"C:\\App", {u"_new_log.txt=new", u"log.txt=old"});
  // The holder allows others to write, so the open for writing succeeds at the first probe. What
  // counts is whether that open works, not whether anyone has the file open.
  fake::hold_open(u"C:\\App\\log.txt", kShareAll, 0x80000000 | GENERIC_WRITE);
  const RunResult r = run();
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(fake::pauses().empty());
  EXPECT_EQ(fake::content(u"C:\\App\\log.txt"), "new");
}

TEST_F(StagedTest, FailingTimerFallsBackToSleep) {
  for (const char* call : {"CreateWaitableTimerExW", "SetWaitableTimer", "WaitForSingleObject"}) {
    SCOPED_TRACE(call);
    restart();
    make_tree(u"C:\\App", {u"_new_mirn.exe=MZ new"});
    fake::release_after_probes(fake::hold_open(u"C:\\App\\mirn.exe"), 2);
    // The failure has to last, since each pause tries the timer afresh; a single failure would
    // send the first pause to Sleep and the second back to the timer.
    fake::fail(call, ERROR_INVALID_PARAMETER).always();
    const PauseWatch watch;
    const RunResult r = run();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(fake::pauses(), (std::vector<std::int64_t>{1000000, 1000000}));
    EXPECT_EQ(args_of("Sleep"), (std::vector<std::string>{"ms=100", "ms=100"}));
    EXPECT_EQ(watch.open, (std::vector<std::string>{"", ""}));  // the timer is closed before Sleep
    EXPECT_EQ(fake::content(u"C:\\App\\mirn.exe"), "MZ new");
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

TEST_F(StagedTest, OwnExecutableAsTargetEndsTheWaitInsteadOfWaitingForever) {
  make_tree(u"C:\\App", {u"_new_update.exe=MZ new"});
  // No release is arranged, as the updater holds its own file for as long as it runs. Probing
  // again could not succeed, so the run must recognise this target and give up.
  fake::hold_open(u"C:\\App\\update.exe");  // the running updater
  const RunResult r = run();
  EXPECT_EQ(r.status, 1u);
  EXPECT_FALSE(r.via_crt);
  // The error is written as "Error { kind: ... }" and not as "Os { code: ... }", because it is the
  // program's own finding and carries no system error code.
  const std::string head = replacing("C:\\App\\_new_update.exe", "C:\\App\\update.exe") +
                           "Something failed when waiting for lock to release on C:\\App\\update.exe: Error { kind: "
                           "ResourceBusy, message: \"";
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\" }\n")) << r.out;
  EXPECT_EQ(r.out.find('\n', head.size()), r.out.size() - 1) << r.out;
  EXPECT_EQ(fake::content(u"C:\\App\\update.exe"), "MZ updater");
  EXPECT_TRUE(fake::exists(u"C:\\App\\_new_update.exe"));
  EXPECT_TRUE(fake::processes().empty());
}

// ---------------------------------------------------------------------------
// The rename.

TEST_F(StagedTest, DirectoryWalkedTwiceFailsTheSecondRename) {
  // Two sibling paths lead to the same directory. This is no cycle, so both are walked and the one
  // staged file is collected twice, as real\_new_x and alias\_new_x.
  make_tree(u"C:\\App", {u"real\\_new_x=new", u"real\\x=old", u"alias->C:\\App\\real"});
  const RunResult r = run();
  // The second line is printed too: alias\x exists and is free, so its wait succeeds. The rename
  // then fails because the first one has already moved the staged file.
  EXPECT_EQ(r.out, replacing("C:\\App\\real\\_new_x", "C:\\App\\real\\x") +
                       replacing("C:\\App\\alias\\_new_x", "C:\\App\\alias\\x"));
  expect_stop(r,
              "Failed to rename: Os { code: 2, kind: NotFound, message: \"The system cannot find the file "
              "specified.\" }");
  EXPECT_EQ(fake::content(u"C:\\App\\real\\x"), "new");
}

TEST_F(StagedTest, FailedRenameStopsWithTheRestStaged) {
  make_tree(u"C:\\App", {u"_new_a=A", u"a=a", u"_new_b=B", u"b=b", u"_new_c=C", u"c=c"});
  // Counts the MoveFileExW calls: the first, for _new_a, succeeds and the second, for _new_b,
  // fails.
  fake::fail("MoveFileExW", ERROR_ACCESS_DENIED).at(2);
  const RunResult r = run();
  expect_stop(r, "Failed to rename: Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" }");
  // _new_b is announced although it is not replaced, since the line comes before the rename. The
  // tree below shows both b files unchanged and _new_c not reached.
  EXPECT_EQ(r.out, replacing("C:\\App\\_new_a", "C:\\App\\a") + replacing("C:\\App\\_new_b", "C:\\App\\b"));
  EXPECT_EQ(read_tree(u"C:\\App"), (fake::Tree{u"update.exe=MZ updater", u"mirn.exe=MZ old", u"a=A", u"_new_b=B",
                                               u"b=b", u"_new_c=C", u"c=c"}));
}

TEST_F(StagedTest, LongPathsAreConvertedForTheProbeAndTheRename) {
  // The directory has 7 + 250 = 257 units, so both paths below it are past the length from which
  // the verbatim prefix is used. The printed and collected paths are not checked here, just those
  // given to the system.
  const Path dir = u"C:\\App\\" + std::u16string(250, u'x');
  fake::make_file(dir + u"\\_new_f", "new");
  fake::make_file(dir + u"\\f", "old");
  const RunResult r = run();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(fake::content(dir + u"\\f"), "new");
  const auto& moves = fake::log();
  for (const auto& call : moves) {
    if (call.name == "MoveFileExW") {
      EXPECT_EQ(call.subject, u"\\\\?\\" + dir + u"\\_new_f");
      EXPECT_EQ(call.other, u"\\\\?\\" + dir + u"\\f");
    }
    if (call.name == "CreateFileW" && call.args == kWriteProbe) {
      EXPECT_EQ(call.subject, u"\\\\?\\" + dir + u"\\f");
    }
  }
}

// ---------------------------------------------------------------------------
// Pausing.

struct SleepCase {
  std::uint64_t seconds;
  std::uint32_t nanoseconds;
  bool timer_fails;
  // A row sets either this or sleep_ms, not both; the checks below take the absence of one as the
  // presence of the other.
  std::optional<std::int64_t> due;  // the timer's due time, when the timer is used
  std::optional<DWORD> sleep_ms;    // the Sleep argument, when Sleep is used
};

class SleepTest : public FakeWorldTest {};

TEST_F(SleepTest, PausesUseTheTimerOrSleepByTheRules) {
  // The timer counts in 100 ns and rounds down: 1 s and 150 ns are 10,000,000 + 1 ticks. At
  // 922,337,203,685 s, the 477,580,700 ns add 4,775,807 ticks and reach INT64_MAX exactly. Sleep
  // counts in milliseconds and rounds up, so 1,000,001 ns become 2 ms. 4,294,967,294 ms is the
  // longest finite Sleep; one nanosecond more rounds up to INFINITE.
  const std::vector<SleepCase> cases = {
      {0, 0, false, {}, 0u},
      {0, 100'000'000, false, -1'000'000, {}},
      {1, 150, false, -10'000'001, {}},
      {0, 99, false, 0, {}},  // below one tick: rounded down
      {922'337'203'685, 477'580'700, false, -INT64_MAX, {}},
      {922'337'203'685, 477'580'800, false, {}, INFINITE},  // one tick too many for the timer
      {0, 1, true, {}, 1u},
      {0, 1'000'000, true, {}, 1u},
      {0, 1'000'001, true, {}, 2u},
      {2, 500'000'000, true, {}, 2500u},
      {4'294'967, 294'000'000, true, {}, 4'294'967'294u},
      {4'294'967, 294'000'001, true, {}, INFINITE},
      {UINT64_MAX, 999'999'999, true, {}, INFINITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.nanoseconds) + " ns");
    fake::reset();
    if (c.timer_fails) fake::fail("CreateWaitableTimerExW", ERROR_INVALID_PARAMETER).always();
    // An endless pause cannot return in a test and surfaces as fake::Hang. Rows with INFINITE must
    // arrive in the handler and the others must not. An empty sleep_ms compares unequal to
    // INFINITE, so timer rows count as finite.
    try {
      sleep_for(c.seconds, c.nanoseconds);
      EXPECT_FALSE(c.sleep_ms == INFINITE) << "returned from an endless pause";
    } catch (const fake::Hang&) {
      EXPECT_TRUE(c.sleep_ms == INFINITE);
    }
    if (c.due) {
      EXPECT_EQ(args_of("SetWaitableTimer"), (std::vector<std::string>{"due=" + std::to_string(*c.due) + " period=0"}));
      EXPECT_EQ(args_of("WaitForSingleObject"), (std::vector<std::string>{"ms=4294967295"}));
      EXPECT_EQ(args_of("Sleep"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(fake::count("SetWaitableTimer"), 0u);
      // Reading the optional relies on the rule that a row without a due time has a Sleep
      // argument.
      EXPECT_EQ(args_of("Sleep"), (std::vector<std::string>{"ms=" + std::to_string(*c.sleep_ms)}));
      EXPECT_EQ(fake::count("WaitForSingleObject"), 0u);
    }
    // A zero pause goes straight to Sleep(0) without creating a timer, in contrast to the 99 ns
    // row, which also comes to 0 ticks but does use one.
    if (c.seconds == 0 && c.nanoseconds == 0) {
      EXPECT_EQ(fake::count("CreateWaitableTimerExW"), 0u);
    }
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

}  // namespace
