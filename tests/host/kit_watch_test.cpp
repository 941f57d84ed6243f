// The check before the hand-over and the watched hand-over on the in-memory
// Windows: every problem the check reports, the watcher's copy and start,
// the watcher's lines and starts once the updater has ended, the lines it
// reads back, and who holds a file.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/platform/holders.h"
#include "client/api/kit.h"
#include "client/platform/platform.h"
#include "client/command/stage_command.h"
#include "client/log/log_lines.h"
#include "client/store/outcome.h"
#include "client/watch/watch.h"
#include "core/text.h"
#include "core/updater_lines.h"
#include "tests/host/fixture.h"
#include "tests/host/pe_image.h"

namespace {

using namespace win;

// Expected messages spell this path out as literals, so another value here means editing those
// strings too. The seven units of "C:\App\" also matter to the cut-to-fit test.
const char16_t* const kApp = u"C:\\App";

// Runs the check on the install directory and returns its text, with the status in code. The
// buffer starts uninitialised and is read up to its terminator, so check_staged has to terminate
// it even when there is no problem; a result of "" means it wrote just the terminator.
std::u16string checked(const char16_t* app, DWORD& code) {
  char16_t problem[512];
  code = kit::check_staged(kApp, app, problem, std::size(problem));
  return problem;
}

// Starts each test from a directory that passes the check: bin\_new_core.dll is staged and its
// target bin\core.dll exists. A test then adds the one thing that should be reported.
class KitCheckTest : public FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    make_tree(kApp, {u"update.exe", u"mirn.exe", u"bin\\core.dll", u"bin\\_new_core.dll", u"data\\", u"x.dll"});
  }
};

// Each case lays extra entries over the valid tree and expects one status and one text. A status
// of 0 goes with an empty text; even the case that is worded as a warning has a non-zero status.
TEST_F(KitCheckTest, ReportsTheFirstProblemTheRunWouldMeet) {
  struct Case {
    const char* name;
    fake::Tree extra;
    const char16_t* app;
    DWORD code;
    std::u16string problem;
  };
  // The first case bounds what counts as staged. _NEW_kept and a_new_kept have no target, yet
  // nothing is reported: the prefix is matched by case and must open the name. bin\_new_update.exe
  // passes as well, since the refusal of a staged updater concerns update.exe directly in the
  // install directory. Device names are refused with an extension (nul.txt), with a space before
  // it (aux .d) and as a directory on the way to the target.
  const std::vector<Case> cases = {
      {"all well",
       {u"_new_x.dll", u"bin\\update.exe", u"bin\\_new_update.exe", u"_NEW_kept", u"a_new_kept"},
       u"mirn.exe",
       0,
       u""},
      // The target is looked up where its directory lists no name that is
      // the same to the unit: the staged name may spell it in another case.
      {"target in another case", {u"data\\Big.dat", u"data\\_new_big.dat"}, u"mirn.exe", 0, u""},
      {"no target",
       {u"bin\\_new_gone.dll"},
       u"mirn.exe",
       ERROR_FILE_NOT_FOUND,
       u"C:\\App\\bin\\_new_gone.dll: staged, but its target C:\\App\\bin\\gone.dll does not exist (the run stops at "
       u"it)"},
      // Each staged file's target is looked for in its own directory, even
      // where an earlier directory holds a file of that name.
      {"no target in a later directory",
       {u"data\\_new_core.dll"},
       u"mirn.exe",
       ERROR_FILE_NOT_FOUND,
       u"C:\\App\\data\\_new_core.dll: staged, but its target C:\\App\\data\\core.dll does not exist (the run "
       u"stops at it)"},
      {"directory target",
       {u"_new_data"},
       u"mirn.exe",
       ERROR_DIRECTORY_NOT_SUPPORTED,
       u"C:\\App\\_new_data: its target C:\\App\\data is a directory (the run stops at it)"},
      {"staged directory",
       {u"_new_bin\\"},
       u"mirn.exe",
       ERROR_DIRECTORY_NOT_SUPPORTED,
       u"C:\\App\\_new_bin: a staged directory (only files can be staged; the run stops at it)"},
      {"staged updater",
       {u"_new_update.exe"},
       u"mirn.exe",
       ERROR_BUSY,
       u"C:\\App\\_new_update.exe: a staged update.exe (the updater cannot replace its own file; ship it as "
       u"update.exe.next)"},
      {"just the prefix",
       {u"data\\_new_"},
       u"mirn.exe",
       ERROR_INVALID_NAME,
       u"C:\\App\\data\\_new_: a file named just _new_ has no target (the run stops at it)"},
      {"staged target name",
       {u"_new__new_x.dll", u"_new_x.dll"},
       u"mirn.exe",
       ERROR_INVALID_NAME,
       u"C:\\App\\_new__new_x.dll: its target C:\\App\\_new_x.dll has a staged name itself"},
      {"device target",
       {u"bin\\_new_nul.txt"},
       u"mirn.exe",
       ERROR_INVALID_NAME,
       u"C:\\App\\bin\\_new_nul.txt: its target C:\\App\\bin\\nul.txt names a device, which Windows opens "
       u"instead of a file (the run stops at it)"},
      {"device directory",
       {u"aux .d\\_new_x.dll"},
       u"mirn.exe",
       ERROR_INVALID_NAME,
       u"C:\\App\\aux .d\\_new_x.dll: its target C:\\App\\aux .d\\x.dll names a device, which Windows opens "
       u"instead of a file (the run stops at it)"},
      {"missing application",
       {},
       u"bin\\mirn.exe",
       ERROR_BAD_ARGUMENTS,
       u"C:\\App\\bin\\mirn.exe: the application does not exist"},
      {"application outside",
       {},
       u"..\\Other\\other.exe",
       ERROR_BAD_PATHNAME,
       u"C:\\App\\..\\Other\\other.exe: the application lies outside the install directory C:\\App"},
      {"absolute application outside",
       {},
       u"C:\\Other\\other.exe",
       ERROR_BAD_PATHNAME,
       u"C:\\Other\\other.exe: the application lies outside the install directory C:\\App"},
      {"absolute application inside", {}, u"C:\\App\\bin\\core.dll", 0, u""},
      // The run looks for the application before it walks.
      {"missing application first",
       {u"_new_gone.dll"},
       u"nope.exe",
       ERROR_BAD_ARGUMENTS,
       u"C:\\App\\nope.exe: the application does not exist"},
      {"no argument, staged files",
       {u"_new_x.dll"},
       u"",
       ERROR_NOT_SUPPORTED,
       u"C:\\App: warning: staged files but no application name (the updater would install none of them)"},
  };
  // This application exists, so the two cases that name it are refused for where it lies and not
  // because it is missing.
  fake::make_file(u"C:\\Other\\other.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, since the extras of one would be problems in the next: a
    // _new_gone.dll left behind would be reported before anything later in the walk.
    fake::remove(kApp);
    make_tree(kApp, {u"update.exe", u"mirn.exe", u"bin\\core.dll", u"bin\\_new_core.dll", u"data\\", u"x.dll"});
    make_tree(kApp, c.extra);
    // Taken after the extras are in place, so the comparison below covers them too: a check that
    // created, renamed or removed anything would show as a difference.
    const fake::Tree before = read_tree(kApp);
    DWORD code = 0;
    EXPECT_EQ(fake::utf8(checked(c.app, code)), fake::utf8(c.problem));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(read_tree(kApp), before) << "the check changed something";
  }
}

// A staged entry is judged with links followed: one that is a link to a
// directory is a staged directory, whatever its directory lists of it.
TEST_F(KitCheckTest, AStagedLinkToADirectoryIsAStagedDirectory) {
  // The base tree has a regular x.dll, so the target is in order and the link itself is the one
  // thing to report. Judged by its listing alone, the entry could pass for a staged file.
  fake::make_dir_link(u"C:\\App\\_new_x.dll", u"C:\\App\\data");
  DWORD code = 0;
  EXPECT_EQ(fake::utf8(checked(u"mirn.exe", code)),
            "C:\\App\\_new_x.dll: a staged directory (only files can be staged; the run stops at it)");
  EXPECT_EQ(code, ERROR_DIRECTORY_NOT_SUPPORTED);
}

// The check opens every target for writing as the updater's release wait
// does: one in use only makes the updater wait, one it may not write would
// stop the run part-way.
TEST_F(KitCheckTest, ATargetTheUpdaterMayNotWriteIsAProblemOneInUseIsNot) {
  make_tree(kApp, {u"update.exe", u"mirn.exe", u"bin\\core.dll", u"bin\\_new_core.dll", u"x.dll", u"_new_x.dll"});
  // Stands for a program that still uses the DLL during the check. The target can't be opened for
  // writing right now, but that passes once the program ends, so the check must let it through.
  const fake::HoldId held = fake::hold_open(u"C:\\App\\bin\\core.dll");
  // Starts at 1 so that the 0 expected below has to come from the call.
  DWORD code = 1;
  EXPECT_EQ(fake::utf8(checked(u"mirn.exe", code)), "");
  EXPECT_EQ(code, 0u);
  fake::release(held);

  // Unlike a hold, a read-only attribute doesn't go away by waiting, so the same open now fails
  // with ERROR_ACCESS_DENIED and has to be reported.
  fake::set_read_only(u"C:\\App\\x.dll");
  const fake::Tree before = read_tree(kApp);
  // Compared by its start because the system's own text for the error follows the colon.
  EXPECT_TRUE(checked(u"mirn.exe", code)
                  .starts_with(u"C:\\App\\_new_x.dll: its target C:\\App\\x.dll cannot be opened for writing (the run "
                               u"stops at it): "));
  EXPECT_EQ(code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_tree(kApp), before) << "the check changed something";
}

// Works through one small tree step by step: each removal uncovers the problem that the one before
// it hid, so the order of the steps matters.
TEST_F(KitCheckTest, ReportsTheFirstInTheWalksOrderAndWhatCannotBeListed) {
  // Drops the base tree, whose bin\_new_core.dll would be part of the walk. The new tree has no
  // update.exe, and the clean result further down shows that the check doesn't ask for one.
  fake::remove(kApp);
  // Depth first: a\b\ before c.
  make_tree(kApp, {u"mirn.exe", u"a\\b\\_new_first.dll", u"c\\_new_second.dll"});
  DWORD code = 0;
  // A walk level by level would reach c\_new_second.dll first, as it lies one directory higher
  // than a\b\_new_first.dll.
  EXPECT_TRUE(checked(u"mirn.exe", code).starts_with(u"C:\\App\\a\\b\\_new_first.dll: staged, but")) << code;
  // The directory that can't be listed comes before c in the walk, so it is reported instead of
  // the staged file there that has no target.
  fake::deny_listing(u"C:\\App\\a\\b");
  EXPECT_EQ(fake::utf8(checked(u"mirn.exe", code)),
            "C:\\App\\a\\b: cannot be listed (the run would stop before installing anything): Access is denied. "
            "(os error 5)");
  EXPECT_EQ(code, ERROR_ACCESS_DENIED);
  // Without an application name the run installs nothing.
  fake::deny_listing(u"C:\\App\\a\\b", false);
  // One staged file is left, in c. It has no target either, but without an application name the
  // warning comes first, because the run would not get as far as that file.
  fake::remove(u"C:\\App\\a\\b\\_new_first.dll");
  EXPECT_EQ(checked(u"", code),
            u"C:\\App: warning: staged files but no application name (the updater would "
            u"install none of them)");
  EXPECT_EQ(code, ERROR_NOT_SUPPORTED);
  // With nothing staged, an empty name is in order: the updater then starts mirn.exe, which still
  // exists here.
  fake::remove(u"C:\\App\\c\\_new_second.dll");
  EXPECT_EQ(checked(u"", code), u"");
  EXPECT_EQ(code, 0u);
  // The name that the updater falls back on has to exist too. The text names mirn.exe although the
  // caller passed an empty string.
  fake::remove(u"C:\\App\\mirn.exe");
  EXPECT_EQ(checked(u"", code),
            u"C:\\App\\mirn.exe: without an application name the updater starts mirn.exe, which "
            u"does not exist");
  EXPECT_EQ(code, ERROR_BAD_ARGUMENTS);
}

TEST_F(KitCheckTest, TheProblemIsCutToFitAndBadArgumentsLeaveItEmpty) {
  fake::make_file(u"C:\\App\\bin\\_new_gone.dll");
  // Filled without a terminator, so the string read below ends where the call ended it.
  char16_t small[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  // Eight units hold seven characters and the terminator, so the long message about _new_gone.dll
  // is cut to "C:\App\". Cutting the text leaves the status as it was.
  EXPECT_EQ(kit::check_staged(kApp, u"mirn.exe", small, std::size(small)), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(std::u16string(small), u"C:\\App\\");
  // A null buffer of size 0 asks for the status alone and is allowed. A null buffer with a size,
  // as in the next call, is a caller's mistake and gets ERROR_INVALID_PARAMETER.
  EXPECT_EQ(kit::check_staged(kApp, u"mirn.exe", nullptr, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kit::check_staged(kApp, u"mirn.exe", nullptr, 4), ERROR_INVALID_PARAMETER);
  // A null application name is refused, whereas an empty one is a valid request. The buffer still
  // holds "C:\App\" from the first call, so finding it empty shows that the refusal cleared it.
  EXPECT_EQ(kit::check_staged(kApp, nullptr, small, std::size(small)), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(small[0], u'\0');
  // A missing install directory gives the same status as a missing target. The text tells them
  // apart: it is empty when the check could not be made and filled when the check found something.
  EXPECT_EQ(kit::check_staged(u"C:\\Nowhere", u"mirn.exe", small, std::size(small)), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(small[0], u'\0');
  // A high surrogate with no partner is not valid UTF-16 and has no UTF-8 form, so the name is
  // refused instead of being changed into another one.
  EXPECT_EQ(kit::check_staged(kApp, u"mirn\xD800.exe", small, std::size(small)), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(KitWatchPieces, ExitStatusesAndReplacingLines) {
  // Small codes read best in decimal, while NTSTATUS values such as 0xC00000FD are known by their
  // hex form. 0x7FFFFFFF is still written as 2147483647; the listed values with the top bit set
  // come out as eight hex digits.
  const std::vector<std::pair<DWORD, std::string>> statuses = {
      {0, "0"},
      {1, "1"},
      {101, "101"},
      {0x7FFFFFFF, "2147483647"},
      {0xC00000FD, "0xC00000FD"},
      {0xC0000409, "0xC0000409"},
      {0x80000003, "0x80000003"},
      {0xFFFFFFFF, "0xFFFFFFFF"},
  };
  for (const auto& [status, text] : statuses) EXPECT_EQ(render_exit_status(status), text);

  // A line counts when its second path is the first without the _new_ that opens the file name.
  // That rule finds the right " with " when the paths contain that word themselves: in the second
  // line only one split leaves C:\a with b\_new_c with d.dll against C:\a with b\c with d.dll.
  // Other targets, a first path without the prefix and a missing second half give nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> lines = {
      {"Replacing C:\\App\\_new_a.dll with C:\\App\\a.dll", "C:\\App\\a.dll"},
      {"Replacing C:\\a with b\\_new_c with d.dll with C:\\a with b\\c with d.dll", "C:\\a with b\\c with d.dll"},
      {"Replacing C:\\App\\bin\\_new_ with C:\\App\\bin\\", "C:\\App\\bin\\"},
      {"Replacing C:\\App\\_new_a.dll with C:\\App\\b.dll", std::nullopt},
      {"Replacing C:\\App\\a.dll with C:\\App\\a.dll", std::nullopt},
      {"Replacing C:\\App\\_new_a.dll", std::nullopt},
      {"mirn stand-in ran", std::nullopt},
      {"still waiting for C:\\App\\a.dll", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, target] : lines) {
    const auto replacing = replacing_of(line);
    EXPECT_EQ(replacing ? std::optional<std::string>(replacing->target) : std::nullopt, target) << line;
  }
}

// Gives each watcher test an install directory and a log that already has a line. The files have
// distinct contents, so a test can tell by content which one was copied or renamed.
class KitWatcherTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(kApp, {u"update.exe=old updater", u"update-stage.exe=the kit's command", u"mirn.exe"});
    // The earlier line shows whether a hand-over or a watcher appends to the log or overwrites it.
    fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
  }

  // The watcher with the log open for appending as its standard output.
  static int watch(std::u16string_view app = u"mirn.exe") {
    // OPEN_EXISTING means that a test has to have made the log before it calls watch. The handle
    // closes when watch returns, and the tests read the log after that.
    UniqueFile log(CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0));
    return run_watcher(kApp, app, log.get());
  }
};

TEST_F(KitWatcherTest, AWatchedHandOverCopiesTheCommandIntoTheInstallDirectoryAndGivesItTheLogOnly) {
  // Three leftovers that the hand-over has to tell apart: the copy of an ended watcher, a file
  // whose name has no sixteen hex digits after the prefix, and a copy still in use.
  make_tree(kApp,
            {u"update-watch-00000000000000aa.exe", u"update-watch-old.exe", u"update-watch-00000000000000bb.exe"});
  fake::hold_open(u"C:\\App\\update-watch-00000000000000bb.exe", FILE_SHARE_READ);  // its watcher still runs
  // Fixes the random number in the name of the copy: 0x1234 becomes
  // update-watch-0000000000001234.exe.
  fake::queue_random(0x1234);
  // Refused because "my app.exe" doesn't exist yet. The refusal leaves the queued number unused,
  // or the copy made by the next call would have another name.
  ASSERT_EQ(kit::hand_over_watched(kApp, u"my app.exe", u"C:\\Logs\\update.log"), ERROR_BAD_ARGUMENTS);
  EXPECT_TRUE(fake::processes().empty());
  fake::make_file(u"C:\\App\\my app.exe");
  ASSERT_EQ(kit::hand_over_watched(kApp, u"my app.exe", u"C:\\Logs\\update.log"), 0u);
  ASSERT_EQ(fake::processes().size(), 1u);
  const fake::ProcessRequest& r = fake::processes().back();
  EXPECT_EQ(r.application, u"C:\\App\\update-watch-0000000000001234.exe");
  // No path but the install directory's: the watcher gets the log as a handle.
  EXPECT_EQ(r.command_line, u"C:\\App\\update-watch-0000000000001234.exe watch C:\\App \"my app.exe\"");
  EXPECT_EQ(r.current_directory, kApp);
  // Without a console: the watcher writes to its log only.
  EXPECT_EQ(r.creation_flags, DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT);
  // The way the fake describes the handle: an inheritable duplicate, so the handle that the
  // hand-over opened is not itself the one passed on.
  const std::string log = "file C:\\Logs\\update.log (duplicate) (inheritable)";
  // Windows takes a handle list only together with inheritance switched on. The list then narrows
  // what is inherited to the log, which appears once although it serves as both standard output
  // and standard error.
  EXPECT_TRUE(r.inherit_handles);
  EXPECT_EQ(*r.handle_list, std::vector<std::string>{log});
  EXPECT_EQ(r.std_targets[0], "null");
  EXPECT_EQ(r.std_targets[1], log);
  EXPECT_EQ(r.std_targets[2], log);
  // Held with read sharing only until it runs, then let go.
  EXPECT_NE(fake::log_text().find("CreateFileW C:\\App\\update-watch-0000000000001234.exe access=0x80000000 share=0x1"),
            std::string::npos);
  // The ended watcher's copy is gone, the running one's and a stranger stay.
  fake::Tree tree = read_tree(kApp);
  // The kit's own directory is left out here and checked by name further down.
  std::erase_if(tree, [](const std::u16string& line) { return line.starts_with(u"_update_kit\\"); });
  EXPECT_EQ(tree, (fake::Tree{u"update.exe=old updater", u"update-stage.exe=the kit's command", u"mirn.exe",
                              u"update-watch-old.exe", u"update-watch-00000000000000bb.exe", u"my app.exe",
                              u"update-watch-0000000000001234.exe=the kit's command"}));
  // Before the watcher starts, the update has its outcome and the room for
  // its end.
  EXPECT_EQ(fake::list(u"C:\\App\\_update_kit"),
            (std::vector<std::u16string>{u"outcome", u"outcome.reserve", u"window.reserve"}));
  // The outcome is on disk before the watcher does anything, so a watcher that dies at once still
  // leaves a record to read.
  EXPECT_EQ(read_outcome(kit_of(kApp))->result, OutcomeResult::not_started);
  // The hand-over opens the log for the watcher but writes nothing to it and doesn't empty it.
  EXPECT_EQ(fake::content(u"C:\\Logs\\update.log"), "earlier run\n");
}

TEST_F(KitWatcherTest, AWatchedHandOverNeedsTheCommandTheUpdaterAndALog) {
  EXPECT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", u""), ERROR_INVALID_PARAMETER);
  // The hand-over makes the same check as check_staged: a staged update.exe gives ERROR_BUSY here
  // as it does there. It is removed again before the next step, where it would otherwise still be
  // the first thing refused.
  fake::make_file(u"C:\\App\\_new_update.exe");
  EXPECT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\Logs\\new.log"), ERROR_BUSY);
  fake::remove(u"C:\\App\\_new_update.exe");
  fake::remove(u"C:\\App\\update-stage.exe");
  EXPECT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\Logs\\new.log"), ERROR_FILE_NOT_FOUND);
  fake::remove(u"C:\\App\\update.exe");
  EXPECT_EQ(kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\Logs\\new.log"), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(fake::processes().empty());
  // Refused before the log is made or anything is copied.
  EXPECT_FALSE(fake::exists(u"C:\\Logs\\new.log"));
  // Nothing is left behind by five refusals: no copy of the command and no _update_kit directory.
  EXPECT_EQ(read_tree(kApp), fake::Tree{u"mirn.exe"});
}

// The options' size: at least the first version's (size and the time
// limit), the window's title read only when the size covers it (a first
// version's caller has no such member: here a pointer that would crash
// if read). Each option reaches the watcher's command line.
// The time limit and the title as the command's options give them, to a
// hand-over and to the watcher alike.
TEST(KitWatcherCommand, TheOptionsReadBackAsTheRequest) {
  // A request without a value means that the options are refused, which is not the same as a
  // request with the defaults.
  struct Case {
    const char16_t* limit;  // null: not given
    const char16_t* window;
    std::optional<WatchRequest> request;
  };
  // Without a limit, or with 0, the request gets 600 seconds. The limit is a 32-bit number:
  // 4294967295 is its largest value and equals "none", and 4294967296 no longer fits and is
  // refused rather than wrapped round to 0. "none" is matched by case.
  const Case cases[] = {
      {nullptr, nullptr, WatchRequest{600, std::nullopt}},
      {u"0", nullptr, WatchRequest{600, std::nullopt}},
      {u"5", u"Mirn", WatchRequest{5, u"Mirn"}},
      {u"none", nullptr, WatchRequest{kNoTimeLimit, std::nullopt}},
      {u"4294967295", nullptr, WatchRequest{kNoTimeLimit, std::nullopt}},
      {u"4294967296", nullptr, std::nullopt},
      {u"-1", nullptr, std::nullopt},
      {u"", nullptr, std::nullopt},
      {u"None", nullptr, std::nullopt},
      {nullptr, u"", std::nullopt},  // an empty title, as the C call refuses it
  };
  for (const Case& c : cases) {
    // The options hold pointers to strings, so limit and window have to outlive the read below. A
    // null pointer means not given, while a pointer to an empty string means given as empty: the
    // first yields the default, the second is refused.
    const std::u16string limit = c.limit != nullptr ? c.limit : u"";
    const std::u16string window = c.window != nullptr ? c.window : u"";
    WatcherOptionValues values;
    if (c.limit != nullptr) values.give_up_after = &limit;
    if (c.window != nullptr) values.window = &window;
    EXPECT_EQ(read_watch_request(values), c.request) << to_utf8_lossy(limit) << " " << to_utf8_lossy(window);
  }
}

// A prepared update's handles and log position reach the watcher as they
// were handed, with the request; a list of another length, a null handle
// or a prepared update beside another hand-off is no call at all.
TEST(KitWatcherCommand, APreparedUpdateReadsBackAsItWasHanded) {
  // Makes handle values out of plain numbers. They are written out and read back but never used,
  // so they needn't refer to anything.
  const auto h = [](std::uintptr_t n) { return reinterpret_cast<HANDLE>(n); };
  // Each of the eight handles has another value, so two of them swapped on the way to the command
  // line or back would show. 1234 is the log position.
  const WatcherCall call{
      u"C:\\App", u"mirn.exe",  WatchRequest{30, u"Mirn"},
      nullptr,    std::nullopt, PreparedHandOff{h(4), h(8), h(12), h(16), h(20), h(24), h(28), h(32), 1234}};
  const Path line = watcher_command_line(u"C:\\App\\update-watch-1.exe", call);
  EXPECT_EQ(line,
            u"C:\\App\\update-watch-1.exe watch C:\\App mirn.exe --give-up-after 30 --window Mirn "
            u"--prepared 4,8,12,16,20,24,28,32,1234");
  // These two match the request in call, so that a list which reads well gives back a call equal
  // to the original.
  const std::u16string limit = u"30";
  const std::u16string window = u"Mirn";
  struct Case {
    std::u16string prepared;
    const char16_t* after;  // null: not given
    bool read;
  };
  // Nine numbers are needed: eight handles and the position. Eight or ten are refused, as are a 0
  // among the handles and a negative position. The last case has a valid list and is refused for
  // the --after given beside it.
  const Case cases[] = {
      {u"4,8,12,16,20,24,28,32,1234", nullptr, true},    {u"4,8,12,16,20,24,28,32", nullptr, false},
      {u"4,8,12,16,20,24,28,32,1234,5", nullptr, false}, {u"4,8,12,0,20,24,28,32,1234", nullptr, false},
      {u"4,8,12,16,20,24,28,32,-1", nullptr, false},     {u"4,8,12,16,20,24,28,32,1234", u"5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_utf8_lossy(c.prepared));
    const std::u16string after = c.after != nullptr ? c.after : u"";
    WatcherOptionValues values;
    values.give_up_after = &limit;
    values.window = &window;
    values.prepared = &c.prepared;
    if (c.after != nullptr) values.after = &after;
    const auto read = read_watcher_call(u"C:\\App", u"mirn.exe", values);
    EXPECT_EQ(read.has_value(), c.read);
    // Compares the contents where a call was expected and came back; a mismatch between the two
    // has already failed the line above.
    if (read && c.read) EXPECT_EQ(*read, call);
  }
}

TEST_F(KitWatcherTest, TheWatchOptionsBySizeAndOnTheWatchersCommandLine) {
  // An address that can't be read. If the title were looked at for a size that doesn't cover it,
  // the test would crash instead of passing by chance.
  const auto* unreadable = reinterpret_cast<const char16_t*>(std::uintptr_t{1});
  const char16_t bad_title[] = {u'a', 0xD800, u'b', 0};
  // The size of the structure as this test is built. Cases just under and over it are written
  // relative to it, so they move along when the structure grows.
  constexpr std::uint32_t kFull = sizeof(kit::WatchOptions);
  struct Case {
    const char* name;
    bool given;  // false: null options
    kit::WatchOptions options;
    DWORD code;
    std::u16string extra;  // after "watch C:\App mirn.exe"
  };
  // Size 8 covers the size and the limit, so 4 and 7 are refused. A size that stops one short of
  // the whole structure is accepted, but its title counts as absent. A limit equal to the default
  // is left off the command line: 0 and 600 add nothing, 599 adds --give-up-after 599. A structure
  // longer than the known one is accepted for the members that are known.
  const Case cases[] = {
      {"null: the defaults", false, {}, 0, u""},
      {"size 0", true, {0, 5, nullptr}, ERROR_INVALID_PARAMETER, u""},
      {"size 4: no limit member", true, {4, 5, nullptr}, ERROR_INVALID_PARAMETER, u""},
      {"size 7", true, {7, 5, nullptr}, ERROR_INVALID_PARAMETER, u""},
      {"the first version: no title read", true, {8, 5, unreadable}, 0, u" --give-up-after 5"},
      {"one unit short of the title", true, {kFull - 1, 5, unreadable}, 0, u" --give-up-after 5"},
      {"0: the default limit, ten minutes", true, {kFull, 0, nullptr}, 0, u""},
      {"the default limit given", true, {kFull, 600, nullptr}, 0, u""},
      {"a second under it", true, {kFull, 599, nullptr}, 0, u" --give-up-after 599"},
      {"a limit and a title",
       true,
       {kFull, 30, u"My App update"},
       0,
       u" --give-up-after 30 --window \"My App update\""},
      {"UINT32_MAX: no limit at all", true, {kFull, 4294967295u, u"t"}, 0, u" --give-up-after none --window t"},
      {"the longest limit", true, {kFull, 4294967294u, u"t"}, 0, u" --give-up-after 4294967294 --window t"},
      {"a later, longer version", true, {kFull + 8, 0, u"Updating"}, 0, u" --window Updating"},
      {"a title with an unpaired surrogate", true, {kFull, 0, bad_title}, ERROR_NO_UNICODE_TRANSLATION, u""},
  };
  // Counts up per accepted case, so each copy gets a name of its own; the first is made with
  // 0x101.
  std::uint64_t random = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Processes add up over the cases, since they all run in one fake world, so each case compares
    // with the count before it.
    const std::size_t started = fake::processes().size();
    if (c.code == 0) fake::queue_random(++random);  // a refusal draws none
    EXPECT_EQ(kit::hand_over_watched_ex(kApp, u"mirn.exe", u"C:\\Logs\\update.log", c.given ? &c.options : nullptr),
              c.code);
    if (c.code != 0) {
      EXPECT_EQ(fake::processes().size(), started) << "nothing started";
      continue;
    }
    ASSERT_EQ(fake::processes().size(), started + 1);
    char16_t hex[17];
    // Writes the number as sixteen hex digits, highest first: i = 0 takes the top four bits with a
    // shift of 60, i = 15 the lowest with a shift of 0. 0x101 gives 0000000000000101.
    for (int i = 0; i < 16; ++i) hex[i] = u"0123456789abcdef"[(random >> (4 * (15 - i))) & 0xF];
    hex[16] = 0;
    const std::u16string copy = u"C:\\App\\update-watch-" + std::u16string(hex) + u".exe";
    EXPECT_EQ(fake::processes().back().command_line, copy + u" watch C:\\App mirn.exe" + c.extra);
    // Removed so that the next case starts without a leftover copy for its hand-over to clear
    // away.
    fake::remove(copy);
  }
}

// The hand-over command's options in any order; those of a watched one
// only with --watch.
TEST_F(KitWatcherTest, TheHandOverCommandTakesItsOptionsInAnyOrder) {
  using Args = std::vector<std::u16string>;
  const std::u16string log = u"C:\\Logs\\update.log";
  struct Case {
    Args args;  // after "hand-over C:\App mirn.exe"
    std::u16string extra;
  };
  // However the options are ordered, the watcher's command line comes out in one form. A limit of
  // 0 is accepted and, being the default, leaves no trace on it.
  const Case accepted[] = {
      {{u"--log", log, u"--watch"}, u""},
      {{u"--watch", u"--log", log}, u""},
      {{u"--log", log, u"--watch", u"--give-up-after", u"5"}, u" --give-up-after 5"},
      {{u"--give-up-after", u"5", u"--watch", u"--log", log}, u" --give-up-after 5"},
      {{u"--watch", u"--give-up-after", u"0", u"--log", log}, u""},
      {{u"--window", u"Up date", u"--log", log, u"--watch"}, u" --window \"Up date\""},
  };
  for (const Case& c : accepted) {
    Args args{u"hand-over", kApp, u"mirn.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fake::utf8(c.args.front()) + " ... " + fake::utf8(c.extra));
    const std::size_t started = fake::processes().size();
    EXPECT_EQ(run_stage_command(args), 0) << fake::stderr_text();
    ASSERT_EQ(fake::processes().size(), started + 1);
    // No random number is queued here, so the name of the copy isn't known and only the end of the
    // line is compared.
    const std::u16string line = *fake::processes().back().command_line;
    EXPECT_TRUE(line.ends_with(u".exe watch C:\\App mirn.exe" + c.extra)) << fake::utf8(line);
    fake::remove(*fake::processes().back().application);
  }
  // Besides the watched options without --watch, these cover an option whose value is missing, a
  // limit that is negative, has a unit or exceeds 32 bits, an option given twice and an unknown
  // one. Each must exit with 2, the status for wrong usage.
  const Args wrong[] = {
      {u"--give-up-after", u"5", u"--log", log},  // not watched
      {u"--window", u"t"},
      {u"--log", log, u"--watch", u"--give-up-after"},
      {u"--log", log, u"--watch", u"--give-up-after", u"-1"},
      {u"--log", log, u"--watch", u"--give-up-after", u"5s"},
      {u"--log", log, u"--watch", u"--give-up-after", u"4294967296"},
      {u"--log", log, u"--log", log, u"--watch"},
      {u"--watch", u"--watch", u"--log", log},
      {u"--log", log, u"--watch", u"--later"},
      {u"--log"},
  };
  // Taken once before the loop: not one of the wrong calls may start a process.
  const std::size_t started = fake::processes().size();
  for (const Args& options : wrong) {
    Args args{u"hand-over", kApp, u"mirn.exe"};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(run_stage_command(args), 2) << fake::utf8(options.front());
  }
  EXPECT_EQ(fake::processes().size(), started);
  // The plain hand-over's spellings stay.
  EXPECT_EQ(run_stage_command({u"hand-over", kApp, u"mirn.exe"}), 0);
  EXPECT_EQ(run_stage_command({u"hand-over", kApp, u"mirn.exe", u"--log", log}), 0);
  EXPECT_EQ(fake::processes().size(), started + 2);
  // Without --watch the updater itself is started from the install directory, with no copy of the
  // command in between.
  EXPECT_EQ(fake::processes().back().application, u"C:\\App\\update.exe");
}

// The fake's processes have ended by the time they are waited for, with the
// exit status the test sets. A new updater is installed only with the
// whole new version; one that is no program refuses the update as the
// hand-over's check does.
TEST_F(KitWatcherTest, AfterTheUpdaterTheStatusLineTheNewUpdaterAndTheApplicationOnFailure) {
  // One run of the watcher: the status the updater ends with, the update.exe.next lying ready, and
  // what should follow. Where updater_started is false the update is refused beforehand, and the
  // status has no effect.
  struct Case {
    DWORD status;
    std::optional<std::string> next;  // update.exe.next
    bool installed;
    bool updater_started;
    std::string log;
    std::optional<std::u16string> restart;  // the application's command line
  };
  // A valid program with recognisable bytes after the image, so that a rename over update.exe can
  // be verified by content.
  const std::string program = pe::image({.after = "new updater"});
  const std::string done = "update done: the new version is installed\n";
  const std::string back = "update rolled back: the old version is back, the new one still staged\n";
  const std::string refused =
      "earlier run\ncannot hand over: C:\\App\\update.exe.next: not a 64-bit Windows executable ";
  const std::string kept_updater = " (the watcher would leave it and keep the old updater)\n";
  // The new updater is installed in one case alone, where the status is 0 and the file is a valid
  // program; with status 101 the same file stays where it is. The last two cases are refused
  // before the updater starts, so the application gets 193 (ERROR_BAD_EXE_FORMAT), even in the
  // last one, where the status is set to 1.
  const std::vector<Case> cases = {
      {0, std::nullopt, false, true, "earlier run\nupdater exit status: 0\n" + done, std::nullopt},
      {0, program, true, true,
       "earlier run\nupdater exit status: 0\nrenamed C:\\App\\update.exe.next over C:\\App\\update.exe\n" + done,
       std::nullopt},
      {1, std::nullopt, false, true, "earlier run\nupdater exit status: 1\n" + back,
       u"\"C:\\App\\mirn.exe\" --update-failed=1"},
      {101, program, false, true, "earlier run\nupdater exit status: 101\n" + back,
       u"\"C:\\App\\mirn.exe\" --update-failed=101"},
      {0xC00000FD, std::nullopt, false, true, "earlier run\nupdater exit status: 0xC00000FD\n" + back,
       u"\"C:\\App\\mirn.exe\" --update-failed=0xC00000FD"},
      {0, "new updater", false, false, refused + "(no MZ header)" + kept_updater,
       u"\"C:\\App\\mirn.exe\" --update-failed=193"},
      {1, pe::image({.characteristics = 0x2022}), false, false, refused + "(a DLL, not a program)" + kept_updater,
       u"\"C:\\App\\mirn.exe\" --update-failed=193"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // Both files are written anew because the case before may have added to the log and replaced
    // the updater.
    fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
    fake::make_file(u"C:\\App\\update.exe", "old updater");
    if (c.next) fake::make_file(u"C:\\App\\update.exe.next", *c.next);
    fake::set_exit_code(c.status);
    const std::size_t before = fake::processes().size();
    // An updater that ran and failed still gives 0: the watcher did its own work. 1 tells that the
    // updater was not started.
    EXPECT_EQ(watch(), c.updater_started ? 0 : 1);
    EXPECT_EQ(fake::content(u"C:\\Logs\\update.log"), c.log);
    // The two files are checked together because a rename moves: once installed, update.exe has
    // the new content and update.exe.next is gone; otherwise both are as they were.
    EXPECT_EQ(fake::content(u"C:\\App\\update.exe"), c.installed ? *c.next : "old updater");
    EXPECT_EQ(fake::content(u"C:\\App\\update.exe.next"), c.installed ? std::nullopt : c.next);
    if (fake::exists(u"C:\\App\\update.exe.next")) fake::remove(u"C:\\App\\update.exe.next");
    // The updater, if started, comes first and the application last. Status 1 gives two processes,
    // a refusal gives one, and success also gives one, as the watcher itself then starts no
    // application. The indexes used below rely on this count.
    ASSERT_EQ(fake::processes().size(), before + (c.restart ? 1 : 0) + (c.updater_started ? 1 : 0));
    if (c.updater_started) {
      const fake::ProcessRequest& updater = fake::processes()[before];
      EXPECT_EQ(updater.command_line, u"\"C:\\App\\update.exe\" mirn.exe");
      EXPECT_EQ(updater.std_targets[1], "file C:\\Logs\\update.log (duplicate) (inheritable)");
    }
    // The application gets the log as its output too, so what it prints on its return lands beside
    // the watcher's lines.
    if (c.restart) {
      const fake::ProcessRequest& app = fake::processes().back();
      EXPECT_EQ(app.application, u"C:\\App\\mirn.exe");
      EXPECT_EQ(app.command_line, *c.restart);
      EXPECT_EQ(app.current_directory, kApp);
      EXPECT_EQ(app.creation_flags, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT);
      EXPECT_EQ(*app.handle_list, std::vector<std::string>{"file C:\\Logs\\update.log (duplicate) (inheritable)"});
      EXPECT_EQ(app.std_targets[0], "null");
      EXPECT_EQ(app.std_targets[1], "file C:\\Logs\\update.log (duplicate) (inheritable)");
    }
  }
}

// A batch-script application is restarted as update.exe starts it: the
// system's cmd.exe with /d, so that no AutoRun command of the user's runs
// in it (elevated, when the hand-over was).
TEST_F(KitWatcherTest, ABatchScriptApplicationIsRestartedThroughTheSystemsCommandProcessorWithoutAutoRun) {
  fake::make_file(u"C:\\App\\start mirn.cmd");
  fake::set_exit_code(1);
  EXPECT_EQ(watch(u"start mirn.cmd"), 0);
  // The updater first, then the command processor with the script.
  ASSERT_EQ(fake::processes().size(), 2u);
  const fake::ProcessRequest& app = fake::processes().back();
  EXPECT_EQ(app.application, u"C:\\windows\\system32\\cmd.exe");
  // The doubled quotes are needed: after /c, cmd.exe takes off the first and the last quote of
  // such a line, which leaves "C:\App\start mirn.cmd" quoted with its space. /v:OFF keeps an
  // exclamation mark in a path from being expanded.
  EXPECT_EQ(app.command_line, u"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\App\\start mirn.cmd\" --update-failed=1\"");
  EXPECT_EQ(app.current_directory, kApp);
}

TEST_F(KitWatcherTest, FailuresOfItsOwnGoToTheLog) {
  fake::make_file(u"C:\\App\\update.exe.next", pe::image());
  // Something holds the old updater for good: the rename is retried for a
  // while, then given up.
  const auto holder = fake::hold_open(u"C:\\App\\update.exe", FILE_SHARE_READ);
  // The update itself succeeded, so a new updater that couldn't be put in place costs a log line
  // and not the result.
  EXPECT_EQ(watch(), 0);
  std::string log = *fake::content(u"C:\\Logs\\update.log");
  EXPECT_TRUE(
      log.starts_with("earlier run\nupdater exit status: 0\ncould not rename C:\\App\\update.exe.next over "
                      "C:\\App\\update.exe: "))
      << log;
  EXPECT_EQ(fake::content(u"C:\\App\\update.exe"), "old updater");
  const auto moves = fake::subjects("MoveFileExW");
  // Counted by the source path, so that moves of other files don't add to the hundred attempts.
  EXPECT_EQ(std::count(moves.begin(), moves.end(), u"C:\\App\\update.exe.next"), 100);
  fake::release(holder);

  fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
  // The first process started is the updater, which has to run; the second is the application, and
  // its start is the one that fails.
  fake::fail("CreateProcessW", ERROR_FILE_NOT_FOUND).at(2);
  fake::set_exit_code(1);
  EXPECT_EQ(watch(), 0);
  log = *fake::content(u"C:\\Logs\\update.log");
  // Nothing follows this line: once the application can't be started, the log is the last place
  // left to say so.
  EXPECT_TRUE(
      log.ends_with("\ncould not start C:\\App\\mirn.exe: The system cannot find the file specified. (os "
                    "error 2)\n"))
      << log;
}

// Whatever keeps the watcher from learning the updater's exit status, the
// application comes back with the code of what failed, and the log says why.
TEST_F(KitWatcherTest, WithoutTheUpdatersStatusTheApplicationComesBackWithTheCodeOfWhatFailed) {
  // The fault is a function because it has to be set up after the files of the case are back in
  // place; removing update.exe any earlier would be undone.
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string line;
    std::u16string argument;
    bool settled;  // the updater has ended: the update is rolled back
  };
  // The number given to the application is the Windows error of the step that failed: 2, 193, 6 or
  // 5. In three cases no updater is running afterwards and the update can be settled. When the
  // wait fails this isn't known, so the log has no line about the outcome.
  const std::vector<Case> cases = {
      {"no update.exe", [] { fake::remove(u"C:\\App\\update.exe"); },
       "could not start the updater in C:\\App: The system cannot find the file specified. (os error 2)",
       u"--update-failed=2", true},
      {"no executable", [] { fake::fail("CreateProcessW", ERROR_BAD_EXE_FORMAT); },
       "could not start the updater in C:\\App: ", u"--update-failed=193", true},
      {"the wait fails", [] { fake::fail("WaitForSingleObject", ERROR_INVALID_HANDLE); },
       "could not wait for the updater: The handle is invalid. (os error 6)", u"--update-failed=6", false},
      {"the status is unknown", [] { fake::fail("GetExitCodeProcess", ERROR_ACCESS_DENIED); },
       "could not read the updater's exit status: Access is denied. (os error 5)", u"--update-failed=5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A staged file that the updater (which does nothing here) leaves.
    fake::make_file(u"C:\\App\\_new_mirn.exe", "app 2");
    // The case with the failed wait leaves its journal behind, and the next case would find an
    // unfinished update.
    if (fake::exists(u"C:\\App\\_update_kit")) fake::remove(u"C:\\App\\_update_kit");
    fake::make_file(u"C:\\App\\update.exe", "old updater");
    fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
    // Cleared before the case sets its own fault; the other way round, that fault would be wiped
    // as well.
    fake::clear_faults();
    c.fault();
    const std::size_t before = fake::processes().size();
    EXPECT_EQ(watch(), 1);
    const std::string log = *fake::content(u"C:\\Logs\\update.log");
    EXPECT_TRUE(log.starts_with("earlier run\n" + c.line)) << log;
    // With the earlier line and the failure there are two lines; a settled update adds the one
    // about the rollback.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.settled ? 3 : 2) << log;
    if (c.settled) {
      EXPECT_TRUE(log.ends_with("update rolled back: the old version is back, the new one still staged\n"));
    }
    EXPECT_EQ(fake::content(u"C:\\App\\_new_mirn.exe"), "app 2");
    // While the updater may still run, the journal stays for a recovery.
    EXPECT_EQ(fake::exists(u"C:\\App\\_update_kit\\journal"), !c.settled);
    ASSERT_FALSE(fake::processes().empty());
    const fake::ProcessRequest& app = fake::processes().back();
    // A lower bound and not an exact count, because the cases differ in whether the updater was
    // started before the application.
    ASSERT_GT(fake::processes().size(), before);
    EXPECT_EQ(app.command_line, u"\"C:\\App\\mirn.exe\" " + c.argument);
    // A recorded request doesn't by itself mean that the process started, so the result is checked
    // too. In the second case the failure was meant for the updater and must not hit the
    // application.
    EXPECT_TRUE(app.succeeded);
  }
}

TEST_F(KitWatcherTest, ItsStandardOutputMustBeTheLog) {
  const WatcherCall call{kApp, u"mirn.exe", {}, nullptr, std::nullopt};
  // Refused before the updater starts, so an update doesn't run with its lines going to something
  // other than a file.
  EXPECT_EQ(kit::watch(call, GetStdHandle(STD_OUTPUT_HANDLE)), ERROR_INVALID_HANDLE);  // a pipe
  fake::set_stream(fake::Std::Out, {fake::StreamKind::None, std::nullopt, false});
  EXPECT_EQ(kit::watch(call, GetStdHandle(STD_OUTPUT_HANDLE)), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(fake::processes().empty());
}

TEST_F(KitWatcherTest, TheLogReaderGivesCompleteLinesOnly) {
  // Opened with full sharing, since the reader keeps its handle while others append to the log.
  UniqueFile file(CreateFileW(u"C:\\Logs\\update.log", GENERIC_READ, kShareAll, OPEN_EXISTING, 0));
  LogReader reader(std::move(file));
  std::vector<std::string> got;
  // Copies each line, as a view is good for the length of the call only.
  const auto collect = [&](std::string_view line) { got.emplace_back(line); };
  ASSERT_TRUE(reader.read_lines(collect));
  EXPECT_EQ(got, std::vector<std::string>{"earlier run"});
  UniqueFile writer(CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0));
  ASSERT_TRUE(append_line(writer.get(), "one"));
  DWORD written = 0;
  // No newline yet, so "tw" must be held back: a reader that passed it on would give half a line
  // now and the rest as another one later.
  ASSERT_TRUE(WriteFile(writer.get(), "tw", 2, &written));
  ASSERT_TRUE(reader.read_lines(collect));
  EXPECT_EQ(got, (std::vector<std::string>{"earlier run", "one"}));
  // Eight bytes that finish "two" and add a whole line. The expected list has no line twice, so
  // the reader goes on from where it stopped.
  ASSERT_TRUE(WriteFile(writer.get(), "o\nthree\n", 8, &written));
  ASSERT_TRUE(reader.read_lines(collect));
  EXPECT_EQ(got, (std::vector<std::string>{"earlier run", "one", "two", "three"}));
}

// The text is an extra for a log line, so whenever the holders can't be learned the result is ""
// and not an error.
TEST(KitHolders, NamesAndIdsWhenTheRestartManagerCanSay) {
  fake::reset();
  EXPECT_EQ(describe_holders(u"C:\\App\\a.dll"), "");
  fake::set_holders(std::vector<std::pair<std::u16string, DWORD>>{});
  EXPECT_EQ(describe_holders(u"C:\\App\\a.dll"), "");
  // The newline in a process name becomes a question mark, so a name can't break the log line it
  // is put into.
  fake::set_holders(std::vector<std::pair<std::u16string, DWORD>>{{u"Mirn", 1200}, {u"bad\nname", 1300}});
  EXPECT_EQ(describe_holders(u"C:\\App\\a.dll"), " (held by Mirn (pid 1200), bad?name (pid 1300))");
  // Two registrations for three calls: the first call, made before any holders were set, got no
  // further than the start.
  EXPECT_EQ(fake::subjects("RmRegisterResources"), std::vector<std::u16string>(2, u"C:\\App\\a.dll"));
  EXPECT_EQ(fake::count("RmEndSession"), 2u);
  // The session has to be ended even when the list can't be read; the count going from 2 to 3
  // shows that it is.
  fake::fail("RmGetList", ERROR_ACCESS_DENIED);
  EXPECT_EQ(describe_holders(u"C:\\App\\a.dll"), "");
  EXPECT_EQ(fake::count("RmEndSession"), 3u);
}

class CheckCommandTest : public FakeWindowsTest {};

TEST_F(CheckCommandTest, PrintsTheProblemAndWatchNeedsALog) {
  make_tree(kApp, {u"update.exe", u"mirn.exe", u"_new_gone.dll"});
  // A problem found goes to standard output with exit status 1. A directory that can't be checked
  // at all, as further down, also exits with 1 but writes to standard error.
  EXPECT_EQ(run_stage_command({u"check", kApp, u"mirn.exe"}), 1);
  EXPECT_EQ(fake::stdout_text(),
            "C:\\App\\_new_gone.dll: staged, but its target C:\\App\\gone.dll does not exist (the run stops at it)\n");
  fake::remove(u"C:\\App\\_new_gone.dll");
  EXPECT_EQ(run_stage_command({u"check", kApp, u"mirn.exe"}), 0);
  EXPECT_EQ(run_stage_command({u"check", u"C:\\Nowhere", u"mirn.exe"}), 1);
  EXPECT_TRUE(fake::stderr_text().starts_with("update-stage: cannot check C:\\Nowhere: ")) << fake::stderr_text();
  using Args = std::vector<std::u16string>;
  // Each of these is wrong usage. The watch command accepts no log path as an argument, because
  // its log is its standard output; a fourth plain argument is therefore refused.
  // "--give-up-after" needs a number, and "--after" may be given once.
  for (const Args& wrong : {Args{u"check", kApp}, Args{u"hand-over", kApp, u"mirn.exe", u"--watch"},
                            Args{u"hand-over", kApp, u"mirn.exe", u"--log", u"x", u"--later"}, Args{u"watch", kApp},
                            Args{u"watch", kApp, u"mirn.exe", u"C:\\Logs\\update.log"},
                            Args{u"watch", kApp, u"mirn.exe", u"--give-up-after", u"soon"},
                            Args{u"watch", kApp, u"mirn.exe", u"--after", u"5", u"--after", u"6"},
                            Args{u"watch", kApp, u"mirn.exe", u"--give-up-after"}}) {
    EXPECT_EQ(run_stage_command(wrong), 2);
  }
  // Neither the checks nor the refused commands may start anything.
  EXPECT_TRUE(fake::processes().empty());
}

}  // namespace
