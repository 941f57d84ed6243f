// The launch of the main application: the name it runs, the command line,
// the inherited standard handles, the lock, and what a failure leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "update/launch.h"

namespace {

using namespace win;

// Runs launch_main_app against an in-memory Windows and judges it by what that fake recorded: the
// process request, the log of calls and the handles left behind. A test sets up files, streams or
// failures through fake::, launches, then reads the request through request() and the order of
// calls through position() and closed_handles(). The fake's state is shared by the rows of a
// table, so the table tests call restart() before each row, which also checks what the row before
// left open. The tables cover the standard handles, the application name, batch scripts, the path
// form and failures.
const std::string kStdin = "stdin (duplicate) (inheritable)";
// These labels are compared both with the child's standard handles and with the subjects of
// CloseHandle. The words in brackets are part of the match, so a test checks not only which stream
// it is but also that it is an inheritable duplicate.
const std::string kStdout = "stdout (duplicate) (inheritable)";
const std::string kStderr = "stderr (duplicate) (inheritable)";

// Where the first call of that name (and subject, when given) stands in the log.
std::size_t position(std::string_view name, std::optional<std::string> subject = {}) {
  const auto& log = fake::log();
  for (std::size_t i = 0; i < log.size(); ++i) {
    // An absent subject matches the first call of that name whatever it acted on; a given one must
    // match in full after conversion to UTF-8.
    if (log[i].name == name && (!subject || fake::utf8(log[i].subject) == *subject)) return i;
  }
  // The value returned for a call that was not made is one past the last index, so a check such as
  // EXPECT_LT(acquire, position(...)) would still hold. The failure added here is what makes the
  // test fail.
  ADD_FAILURE() << "no call " << name << (subject ? " " + *subject : "") << "\n" << fake::log_text();
  return log.size();
}

// Keeps the order of the log, with one entry for each call. The request test relies on that order;
// the failure test sorts the result first.
std::vector<std::string> closed_handles() {
  std::vector<std::string> out;
  for (const auto& call : fake::log()) {
    if (call.name == "CloseHandle") out.push_back(fake::utf8(call.subject));
  }
  return out;
}

fake::StreamSetup stream_of(fake::StreamKind kind) { return fake::StreamSetup{kind, std::nullopt, false}; }

class LaunchTest : public FakeWindowsTest {
 protected:
  // Runs again for each row through restart(). The base part comes first, so the tree is laid on
  // the state it prepares. C:\App\mirn.exe therefore exists in each test, which is why the row for
  // C:\App\mirn finds an .exe that its own file list does not name.
  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(u"C:\\App", {u"mirn.exe=MZ"});
  }

  // The checks come before SetUp(), while the state of the previous row can still be seen. Where
  // the caller sets its trace first, a handle left open is reported under the name of the next
  // row, though the row before it is to blame. The last row of a table gets no check from here.
  void restart() {
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
    EXPECT_FALSE(fake::lock_held());
    for (const auto& p : fake::problems()) ADD_FAILURE() << p;
    SetUp();
  }

  // The one request made, or a failure.
  static const fake::ProcessRequest& request() {
    // Stands in when nothing was requested, so the caller can go on comparing fields without
    // reading the front of an empty list. The size check is an EXPECT because gtest's ASSERT
    // macros need a function that returns void.
    static const fake::ProcessRequest none;
    EXPECT_EQ(fake::processes().size(), 1u) << fake::log_text();
    return fake::processes().empty() ? none : fake::processes().front();
  }
};

// ---------------------------------------------------------------------------
// The request.

TEST_F(LaunchTest, RequestRunsTheQuotedPathWithInheritedStandardHandles) {
  const Status s = launch_main_app(u"C:\\App\\mirn.exe");
  EXPECT_TRUE(s.ok());
  const auto& r = request();
  EXPECT_EQ(r.application, u"C:\\App\\mirn.exe");
  // The application is passed bare and the command line quoted, so a path with spaces would still
  // reach the child as one argument.
  EXPECT_EQ(r.command_line, u"\"C:\\App\\mirn.exe\"");
  EXPECT_TRUE(r.inherit_handles);
  EXPECT_EQ(r.creation_flags, CREATE_UNICODE_ENVIRONMENT);
  EXPECT_EQ(r.startup_cb, sizeof(STARTUPINFOW));
  // Windows reads the three handles in the startup information only when this flag is set.
  EXPECT_EQ(r.startup_flags, STARTF_USESTDHANDLES);
  // The arrays compare element by element. The outer parentheses keep the commas inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ((std::array<std::string, 3>{r.std_targets[0], r.std_targets[1], r.std_targets[2]}),
            (std::array<std::string, 3>{kStdin, kStdout, kStderr}));
  // Nothing else of ours is inheritable.
  EXPECT_EQ(r.inherited, (std::vector<std::string>{kStdin, kStdout, kStderr}));
  EXPECT_TRUE(r.succeeded);

  EXPECT_EQ(fake::subjects("GetStdHandle"), (std::vector<std::u16string>{u"stdin", u"stdout", u"stderr"}));
  // This loop alone would also pass with no duplicate in the log; the three targets compared above
  // show that the copies were made.
  for (const auto& call : fake::log()) {
    if (call.name == "DuplicateHandle") {
      EXPECT_EQ(call.args, "access=0x0 inherit=1 options=0x2");
    }
  }
  // The lock covers the duplicates and the creation; the child's handles are
  // closed after it, process first.
  EXPECT_EQ(closed_handles(), (std::vector<std::string>{kStdin, kStdout, kStderr, "process", "thread"}));
  // An inheritable handle goes to any process created with inheritance while it is open, so the
  // copies should exist only under the lock. The list above has stderr as the last copy closed, so
  // a release after it means that stdin and stdout were closed under the lock too.
  const std::size_t acquire = position("AcquireSRWLockExclusive");
  const std::size_t release = position("ReleaseSRWLockExclusive");
  EXPECT_LT(acquire, position("GetStdHandle", "stdin"));
  EXPECT_LT(position("CreateProcessW"), position("CloseHandle", kStderr));
  EXPECT_LT(position("CloseHandle", kStderr), release);
  EXPECT_LT(release, position("CloseHandle", "process"));
  EXPECT_FALSE(fake::lock_held());
  EXPECT_EQ(fake::count("GetFileAttributesW"), 0u);  // a path ending in .exe is not looked up
}

struct HandlesCase {
  // In the order stdin, stdout, stderr, as are the targets; the test turns the index into a
  // fake::Std.
  std::array<fake::StreamKind, 3> kinds;
  DWORD flags;
  std::array<std::string, 3> targets;
};

TEST_F(LaunchTest, StartupInformationCarriesOnlyTheHandlesThatExist) {
  using K = fake::StreamKind;
  // One usable handle is enough for the flag. With Invalid, None and Console, only stderr is
  // passed, the flag is set and one duplicate is made; with three None or three Invalid the flags
  // are 0 and nothing is duplicated.
  const std::vector<HandlesCase> cases = {
      {{K::Pipe, K::Console, K::Pipe}, STARTF_USESTDHANDLES, {kStdin, kStdout, kStderr}},
      {{K::Pipe, K::None, K::Pipe}, STARTF_USESTDHANDLES, {kStdin, "null", kStderr}},
      {{K::Invalid, K::None, K::Console}, STARTF_USESTDHANDLES, {"null", "null", kStderr}},
      {{K::None, K::None, K::None}, 0, {"null", "null", "null"}},
      {{K::Invalid, K::Invalid, K::Invalid}, 0, {"null", "null", "null"}},
  };
  for (const auto& c : cases) {
    restart();
    // All three streams are set in each row. The cast needs fake::Std to number stdin, stdout and
    // stderr as 0, 1 and 2.
    for (std::size_t i = 0; i < 3; ++i) fake::set_stream(static_cast<fake::Std>(i), stream_of(c.kinds[i]));
    // The rows have no names, so the trace is the three kinds as numbers, in stream order.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kinds[0])) + std::to_string(static_cast<int>(c.kinds[1])) +
                 std::to_string(static_cast<int>(c.kinds[2])));
    EXPECT_TRUE(launch_main_app(u"C:\\App\\mirn.exe").ok());
    const auto& r = request();
    EXPECT_EQ(r.startup_flags, c.flags);
    EXPECT_EQ((std::array<std::string, 3>{r.std_targets[0], r.std_targets[1], r.std_targets[2]}), c.targets);
    std::size_t copies = 0;
    // A stream without a handle must not reach DuplicateHandle at all: the targets stdin, "null",
    // stderr allow exactly two calls.
    for (const auto& t : c.targets) copies += t == "null" ? 0 : 1;
    EXPECT_EQ(fake::count("DuplicateHandle"), copies);
  }
}

// ---------------------------------------------------------------------------
// The application name.

struct NameCase {
  const char* name;
  std::u16string app;
  std::vector<std::u16string> files;                   // files (or "dir\" directories) made first
  std::optional<std::u16string> application;           // absent: nothing is started
  // Absent and empty differ here: {} leaves the lookups unchecked, while V{} demands that there
  // were none.
  std::optional<std::vector<std::u16string>> lookups;  // GetFileAttributesW subjects, when checked
  // Has to be set in each row without an application, because the test then compares a std::string
  // with it, and a null pointer would be undefined behaviour.
  const char* error = nullptr;                         // the simple-message error of a launch that starts nothing
  ErrorKind kind = ErrorKind::Uncategorized;
};

void make_entries(const std::vector<std::u16string>& entries) {
  for (const auto& e : entries) {
    // The empty test guards back(), which is undefined on an empty string. With the entries
    // "C:\App\prog" and "C:\App\prog.exe\", the first becomes a file and the second a directory.
    if (!e.empty() && e.back() == u'\\') {
      fake::make_dir(e);
    } else {
      fake::make_file(e);
    }
  }
}

TEST_F(LaunchTest, ApplicationNameIsThePathOrThePathWithExe) {
  using V = std::vector<std::u16string>;
  const char* no_name = "program path has no file name";
  // For C:\App\tool the lookup of tool.exe finds nothing and the name is used as it stands. A
  // drive-relative name has no such fallback: D:mirn is resolved against D:\Work and looked up as
  // D:\Work\mirn.exe, and an existing D:\Work\mirn does not count.
  const std::vector<NameCase> cases = {
      {".exe appended when it exists",
       u"C:\\App\\mirn",
       {u"C:\\App\\mirn"},
       u"C:\\App\\mirn.exe",
       V{u"C:\\App\\mirn.exe"}},
      {"the path itself otherwise", u"C:\\App\\tool", {u"C:\\App\\tool"}, u"C:\\App\\tool", V{u"C:\\App\\tool.exe"}},
      {"a directory with .exe counts",
       u"C:\\App\\prog",
       {u"C:\\App\\prog", u"C:\\App\\prog.exe\\"},
       u"C:\\App\\prog.exe",
       V{u"C:\\App\\prog.exe"}},
      {"forward slashes", u"C:/App/mirn", {}, u"C:/App/mirn.exe", V{u"C:/App/mirn.exe"}},
      {".EXE in capitals", u"C:\\App\\MIRN.EXE", {}, u"C:\\App\\MIRN.EXE", V{}},
      {".Exe in mixed case", u"C:\\App\\mirn.Exe", {}, u"C:\\App\\mirn.Exe", V{}},
      {"drive-relative found", u"D:mirn.exe", {u"D:\\Work\\mirn.exe"}, u"D:\\Work\\mirn.exe", V{u"D:\\Work\\mirn.exe"}},
      {"drive-relative without a dot",
       u"D:mirn",
       {u"D:\\Work\\mirn.exe"},
       u"D:\\Work\\mirn.exe",
       V{u"D:\\Work\\mirn.exe"}},
      {"drive-relative with a dot",
       u"D:mirn.v2",
       {u"D:\\Work\\mirn.v2"},
       u"D:\\Work\\mirn.v2",
       V{u"D:\\Work\\mirn.v2"}},
      {"drive-relative missing",
       u"D:mirn.exe",
       {},
       {},
       V{u"D:\\Work\\mirn.exe"},
       "program not found",
       ErrorKind::NotFound},
      {"drive-relative without a dot missing",
       u"D:mirn",
       {u"D:\\Work\\mirn"},
       {},
       V{u"D:\\Work\\mirn.exe"},
       "program not found",
       ErrorKind::NotFound},
      {"empty", u"", {}, {}, V{}, no_name, ErrorKind::InvalidInput},
      {"trailing backslash", u"C:\\App\\", {}, {}, V{}, no_name, ErrorKind::InvalidInput},
      {"trailing slash", u"C:\\App/", {}, {}, V{}, no_name, ErrorKind::InvalidInput},
      {"verbatim with trailing backslash", u"\\\\?\\C:\\App\\", {}, {}, V{}, no_name, ErrorKind::InvalidInput},
      // Only `\` separates in a verbatim path: "App/" is a name, and the
      // request goes out (and fails: Windows refuses the name).
      {"verbatim with trailing slash", u"\\\\?\\C:\\App/", {}, u"\\\\?\\C:\\App/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    fake::set_drive_directory(u'D', u"D:\\Work");
    make_entries(c.files);
    // The lookups are compared as a complete list, so the log must hold nothing from the
    // preparation.
    fake::clear_log();
    const Status s = launch_main_app(c.app);
    if (c.lookups) {
      EXPECT_EQ(fake::subjects("GetFileAttributesW"), *c.lookups);
    }
    if (!c.application) {
      ASSERT_FALSE(s.ok());
      // An operating system error has a null text, which must not be given to std::string; the
      // substitute makes the mismatch readable.
      EXPECT_EQ(std::string(s.error().text ? s.error().text : "(os error)"), c.error);
      EXPECT_EQ(s.error().kind, c.kind);
      EXPECT_TRUE(fake::processes().empty());
      // A name that is refused must be refused before the lock is taken and before any handle is
      // copied.
      EXPECT_EQ(fake::count("AcquireSRWLockExclusive"), 0u);
      EXPECT_EQ(fake::count("DuplicateHandle"), 0u);
      continue;
    }
    const auto& r = request();
    // The two strings can differ: D:mirn runs D:\Work\mirn.exe, yet its command line is still
    // "D:mirn" in quotation marks.
    EXPECT_EQ(r.application, *c.application);
    EXPECT_EQ(r.command_line, u"\"" + c.app + u"\"");  // the path exactly as received
    // Some requests go out and fail, as the verbatim name with a trailing slash does, so the
    // status is compared with the outcome of the request.
    EXPECT_EQ(s.ok(), r.succeeded);
  }
}

struct BatchCase {
  const char* name;
  std::u16string app;
  std::vector<std::u16string> files;
  std::optional<std::u16string> application;  // absent: nothing is started
  std::u16string command_line;                // or the refusal's text
  std::u16string current_directory = u"C:\\Users\\tester";
};

// Inside cmd.exe's quotation marks every character that it treats specially
// is taken as it is, but a %: %X% is expanded there too, into whatever the
// environment says, so a script whose full path holds a % (in its name, a
// directory on the way, the install directory or the current directory that
// completes a relative name) is never started.
TEST_F(LaunchTest, BatchScriptsRunThroughTheCommandProcessor) {
  const std::u16string cmd = u"C:\\windows\\system32\\cmd.exe";
  const auto line = [](std::u16string_view script) {
    return u"cmd.exe /e:ON /v:OFF /d /c \"\"" + std::u16string(script) + u"\"\"";
  };
  const std::u16string quotation = u"a batch script's name cannot contain a quotation mark";
  const std::u16string percent = u"a batch script's path cannot hold a %: cmd.exe would expand the %...% in its name";
  const std::vector<BatchCase> cases = {
      {".bat", u"C:\\App\\run.bat", {u"C:\\App\\run.bat"}, cmd, line(u"C:\\App\\run.bat")},
      {".CMD", u"C:\\App\\RUN.CMD", {u"C:\\App\\RUN.CMD"}, cmd, line(u"C:\\App\\RUN.CMD")},
      {".Bat", u"C:\\App\\x.Bat", {}, cmd, line(u"C:\\App\\x.Bat")},
      {".cMd", u"C:\\App\\y.cMd", {}, cmd, line(u"C:\\App\\y.cMd")},
      {"a program beside the script wins",
       u"C:\\App\\run.cmd",
       {u"C:\\App\\run.cmd", u"C:\\App\\run.cmd.exe"},
       u"C:\\App\\run.cmd.exe",
       u"\"C:\\App\\run.cmd\""},
      // The test looks at the full path, which drops a trailing dot.
      {"trailing dot", u"C:\\App\\run.cmd.", {}, cmd, line(u"C:\\App\\run.cmd.")},
      // A verbatim name is tested as it stands.
      {"verbatim with trailing dot",
       u"\\\\?\\C:\\App\\run.cmd.",
       {},
       u"\\\\?\\C:\\App\\run.cmd.",
       u"\"\\\\?\\C:\\App\\run.cmd.\""},
      {"verbatim made plain", u"\\\\?\\C:\\App\\run.bat", {}, cmd, line(u"C:\\App\\run.bat")},
      {"relative", u"scripts\\go.bat", {}, cmd, line(u"C:\\Users\\tester\\scripts\\go.bat")},
      {"not an extension", u"C:\\App\\run.batx", {}, u"C:\\App\\run.batx", u"\"C:\\App\\run.batx\""},
      {"quotation mark in the name", u"C:\\App\\a\"b.cmd", {}, {}, quotation},
      {"% % in the name", u"C:\\App\\app%X%.bat", {}, {}, percent},
      {"a lone % in the name", u"C:\\App\\100%.cmd", {}, {}, percent},
      {"% in a directory on the way", u"C:\\App\\bin%X%\\run.bat", {}, {}, percent},
      {"% in the install directory", u"C:\\Apps%X%\\run.bat", {}, {}, percent},
      {"% in the current directory", u"scripts\\go.bat", {}, {}, percent, u"C:\\Users\\%USERNAME%"},
      {"% in a verbatim name", u"\\\\?\\C:\\App\\a%b.bat", {}, {}, percent},
      // No command processor reads a program's name.
      {"% in a program's name", u"C:\\App\\app%X%.exe", {}, u"C:\\App\\app%X%.exe", u"\"C:\\App\\app%X%.exe\""},
      {"% in a script with a program beside it",
       u"C:\\App\\app%X%.bat",
       {u"C:\\App\\app%X%.bat.exe"},
       u"C:\\App\\app%X%.bat.exe",
       u"\"C:\\App\\app%X%.bat\""},
      {"&", u"C:\\App\\a&b.bat", {}, cmd, line(u"C:\\App\\a&b.bat")},
      {"^", u"C:\\App\\a^b.bat", {}, cmd, line(u"C:\\App\\a^b.bat")},
      {"(", u"C:\\App\\a(b.bat", {}, cmd, line(u"C:\\App\\a(b.bat")},
      {")", u"C:\\App\\a)b.bat", {}, cmd, line(u"C:\\App\\a)b.bat")},
      {";", u"C:\\App\\a;b.cmd", {}, cmd, line(u"C:\\App\\a;b.cmd")},
      {",", u"C:\\App\\a,b.bat", {}, cmd, line(u"C:\\App\\a,b.bat")},
      {"=", u"C:\\App\\a=b.bat", {}, cmd, line(u"C:\\App\\a=b.bat")},
      {"spaces", u"C:\\My App\\run it.cmd", {}, cmd, line(u"C:\\My App\\run it.cmd")},
      // Delayed expansion is off (/v:OFF): "!X!" is no variable.
      {"!", u"C:\\App\\a!X!b.bat", {}, cmd, line(u"C:\\App\\a!X!b.bat")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    fake::set_current_directory(c.current_directory);
    make_entries(c.files);
    const Status s = launch_main_app(c.app);
    if (!c.application) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(std::string(s.error().text), fake::utf8(c.command_line));
      EXPECT_TRUE(fake::processes().empty());
      EXPECT_EQ(fake::count("DuplicateHandle"), 0u);
      continue;
    }
    const auto& r = request();
    EXPECT_EQ(r.application, *c.application);
    EXPECT_EQ(r.command_line, c.command_line);
  }
}

TEST_F(LaunchTest, CommandProcessorComesFromTheSystemDirectory) {
  // 3 + 600 = 603 units, too long for the first buffer of 512. The second call must ask for 604,
  // the length with the NUL.
  const std::u16string sys = u"D:\\" + std::u16string(600, u's');
  fake::set_system_directory(sys);
  (void)launch_main_app(u"C:\\App\\run.cmd");
  EXPECT_EQ(request().application, sys + u"\\cmd.exe");
  std::vector<std::string> sizes;
  for (const auto& call : fake::log()) {
    if (call.name == "GetSystemDirectoryW") sizes.push_back(call.args);
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"size=512", "size=" + std::to_string(sys.size() + 1)}));
}

// ---------------------------------------------------------------------------
// The launch path form.

struct FormCase {
  const char* name;
  std::u16string app;
  std::u16string application;
};

TEST_F(LaunchTest, LaunchPathFormIsPlainWhereWindowsReadsItBack) {
  // The 6 is the length of "\m.exe". For "C:\App\" and 246 units the filler is 246 - 7 - 6 = 233
  // units. The size must be at least the head plus 6, or the unsigned subtraction wraps round.
  const auto sized = [](std::u16string head, std::size_t units) {
    return head + std::u16string(units - head.size() - 6, u'x') + u"\\m.exe";
  };
  // The limit is measured on the verbatim form, not on the plain one: at 260 units the plain form
  // would have only 256, yet the path stays verbatim.
  const std::u16string v259 = sized(u"\\\\?\\C:\\App\\", 259);
  const std::u16string v260 = sized(u"\\\\?\\C:\\App\\", 260);
  const std::u16string d246 = sized(u"C:\\App\\", 246);
  const std::u16string d247 = sized(u"C:\\App\\", 247);
  // The current directory with its backslash is 16 units, so 230 becomes 246 and 231 becomes 247,
  // the same two sides of the limit as for the drive paths.
  const std::u16string r230 = sized(u"rel\\", 230);  // 246 units once absolute
  const std::u16string r231 = sized(u"rel\\", 231);
  const std::u16string cwd = u"C:\\Users\\tester\\";
  // A verbatim path is made plain only if the plain form names the same file. C:\App\..\mirn.exe
  // would be read as C:\mirn.exe, so that row keeps its prefix.
  const std::vector<FormCase> cases = {
      {"verbatim drive", u"\\\\?\\C:\\App\\mirn.exe", u"C:\\App\\mirn.exe"},
      {"verbatim UNC", u"\\\\?\\UNC\\srv\\share\\mirn.exe", u"\\\\srv\\share\\mirn.exe"},
      {"verbatim read back otherwise", u"\\\\?\\C:\\App\\..\\mirn.exe", u"\\\\?\\C:\\App\\..\\mirn.exe"},
      {"other verbatim forms", u"\\\\?\\Volume{1234}\\mirn.exe", u"\\\\?\\Volume{1234}\\mirn.exe"},
      {"verbatim of 260 with the NUL", v259, v259.substr(4)},
      {"verbatim of 261 with the NUL", v260, v260},
      {"drive path of 247 with the NUL", d246, d246},
      {"drive path of 248 with the NUL", d247, u"\\\\?\\" + d247},
      {"relative, 247 once absolute", r230, cwd + r230},
      {"relative, 248 once absolute", r231, u"\\\\?\\" + cwd + r231},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    (void)launch_main_app(c.app);
    const auto& r = request();
    EXPECT_EQ(r.application, c.application);
    EXPECT_EQ(r.command_line, u"\"" + c.app + u"\"");
  }
}

// ---------------------------------------------------------------------------
// Failures: nothing started, nothing left open, the lock free.

struct FailureCase {
  const char* name;
  std::u16string app;
  std::function<void()> setup;
  DWORD code;
  bool requested;                   // CreateProcessW was called
  std::vector<std::string> closed;  // CloseHandle subjects
};

TEST_F(LaunchTest, FailuresStartNothingAndLeaveNothingOpen) {
  // The copies are made in the order stdin, stdout, stderr, so the failing call decides what has
  // to be closed: at(2) leaves only stdin, at(3) leaves stdin and stdout. Rows that fail while the
  // request is being built expect nothing closed.
  const std::vector<FailureCase> cases = {
      {"first duplicate", u"C:\\App\\mirn.exe", [] { fake::fail("DuplicateHandle", 8); }, 8, false, {}},
      {"second duplicate",
       u"C:\\App\\mirn.exe",
       [] { fake::fail("DuplicateHandle", ERROR_INVALID_HANDLE).at(2); },
       ERROR_INVALID_HANDLE,
       false,
       {kStdin}},
      {"third duplicate",
       u"C:\\App\\mirn.exe",
       [] { fake::fail("DuplicateHandle", ERROR_ACCESS_DENIED).at(3); },
       ERROR_ACCESS_DENIED,
       false,
       {kStdin, kStdout}},
      {"standard handle already closed",
       u"C:\\App\\mirn.exe",
       [] { fake::set_stream(fake::Std::Out, stream_of(fake::StreamKind::Closed)); },
       ERROR_INVALID_HANDLE,
       false,
       {kStdin}},
      {"CreateProcessW",
       u"C:\\App\\mirn.exe",
       [] { fake::fail("CreateProcessW", ERROR_FILE_NOT_FOUND); },
       ERROR_FILE_NOT_FOUND,
       true,
       {kStdin, kStdout, kStderr}},
      {"program is a directory",
       u"C:\\App\\dir.exe",
       [] { fake::make_dir(u"C:\\App\\dir.exe"); },
       ERROR_ACCESS_DENIED,
       true,
       {kStdin, kStdout, kStderr}},
      {"system directory",
       u"C:\\App\\run.bat",
       [] { fake::fail("GetSystemDirectoryW", ERROR_ACCESS_DENIED); },
       ERROR_ACCESS_DENIED,
       false,
       {}},
      {"full path for the batch test",
       u"C:\\App\\run.bat",
       [] { fake::fail("GetFullPathNameW", 123).always(); },
       123,
       false,
       {}},
      {"full path for a relative name", u"rel\\mirn.exe", [] { fake::fail("GetFullPathNameW", 123); }, 123, false, {}},
      {"full path for a short verbatim name",
       u"\\\\?\\C:\\App\\mirn.exe",
       [] { fake::fail("GetFullPathNameW", 123); },
       123,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.setup();
    fake::clear_log();
    const Status s = launch_main_app(c.app);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().has_code(c.code)) << s.error().code;
    EXPECT_EQ(fake::count("CreateProcessW"), c.requested ? 1u : 0u);
    // A failed creation still leaves a request on record, so the list may hold an entry; it must
    // not be marked as succeeded.
    for (const auto& p : fake::processes()) EXPECT_FALSE(p.succeeded);
    auto closed = closed_handles();  // in any order
    std::sort(closed.begin(), closed.end());
    auto expected = c.closed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(closed, expected);
    // Equal counts fit both kinds of row: none of either when the launch fails before the lock,
    // and a matching release when it fails under it.
    EXPECT_EQ(fake::count("AcquireSRWLockExclusive"), fake::count("ReleaseSRWLockExclusive"));
    EXPECT_FALSE(fake::lock_held());
    // restart() checks this too, but only for a row that has a successor and under that row's
    // name.
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
    EXPECT_EQ(fake::stdout_text() + fake::stderr_text(), "");
  }
}

TEST_F(LaunchTest, LockIsTakenOnlyOnceTheRequestIsBuilt) {
  // A batch script needs the system directory for cmd.exe, so this fails the launch while its
  // request is still being built.
  fake::fail("GetSystemDirectoryW", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(launch_main_app(u"C:\\App\\run.bat").ok());
  EXPECT_EQ(fake::count("AcquireSRWLockExclusive"), 0u);
  EXPECT_EQ(fake::count("GetStdHandle"), 0u);

  restart();
  EXPECT_TRUE(launch_main_app(u"C:\\App\\mirn.exe").ok());
  EXPECT_EQ(fake::count("AcquireSRWLockExclusive"), 1u);
  EXPECT_EQ(fake::count("ReleaseSRWLockExclusive"), 1u);
  // Two requests are on record from here on, so request() would report a failure.
  EXPECT_TRUE(launch_main_app(u"C:\\App\\mirn.exe").ok());  // free again for a second launch
}

}  // namespace
