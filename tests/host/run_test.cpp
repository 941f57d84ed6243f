// The whole run: the executable path, the install directory, the argument,
// the two modes, the existence test and how the process ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

constexpr char16_t kLone = 0xD800;  // an unpaired surrogate

// Joins the two parts around one unpaired surrogate, giving UTF-16 text that has no UTF-8 form.
// Adding the unit at run time keeps it apart from its neighbours: written as a \x escape inside
// the literal, it would absorb following hex digits such as the "da" of "date.exe".
std::u16string lone(std::u16string_view before, std::u16string_view after) {
  return std::u16string(before) + kLone + std::u16string(after);
}

// The message of a fatal-stop report: the line after the header.
std::string stop_message(const std::string& err) {
  // For "head\nbody\nrest" start is 4 and end is 9, so 9 - 4 - 1 = 4 characters are taken and the
  // result is "body". Text without a newline gives an empty string, and a second line without a
  // closing newline is returned up to the end.
  const auto start = err.find('\n');
  if (start == std::string::npos) return {};
  const auto end = err.find('\n', start + 1);
  return err.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Returns the logged argument texts in call order, so a comparison with the expected list checks
// both the buffer sizes and the number of attempts.
std::vector<std::string> module_file_name_sizes() {
  std::vector<std::string> out;
  for (const auto& call : fake::log()) {
    if (call.name == "GetModuleFileNameW") out.push_back(call.args);
  }
  return out;
}

class RunTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    // An entry is a name and, after '=', the file's content. The staged copy holds "new" and its
    // target "old", so the content of a.dll tells whether the replacement took place.
    make_tree(u"C:\\App", {u"update.exe=MZ updater", u"mirn.exe=MZ old", u"_new_a.dll=new", u"a.dll=old"});
  }

  // A fresh world for the next row of a table, after the checks that the
  // fixture makes at the end of a test.
  void restart() {
    // The checks look at the world the previous row left behind, so they have to come before
    // SetUp() builds the next one. SetUp() is virtual and resolves to this class's override, which
    // means the C:\App tree is made again as well.
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
    EXPECT_FALSE(fake::lock_held());
    for (const auto& p : fake::problems()) ADD_FAILURE() << p;
    SetUp();
  }

  // A rename moves the staged file away from this path, so the content no longer matches once the
  // replacement has happened.
  static bool staged_untouched() { return fake::content(u"C:\\App\\_new_a.dll") == "new"; }

  // Expects a fatal stop that came before any effect: status 101 through the runtime exit, nothing
  // on standard output, no process and the staged file still in place. A stop that follows an
  // announced replacement would fail here, because the announcement is on standard output.
  static void expect_stop(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 101u);
    EXPECT_TRUE(r.via_crt);
    EXPECT_EQ(stop_message(r.err), message) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fake::processes().empty());
    EXPECT_TRUE(staged_untouched());
  }
};

// ---------------------------------------------------------------------------
// The executable path and the install directory.

struct ModuleCase {
  const char* name;
  // Runs after restart() and before run(), so it changes a freshly made world.
  std::function<void()> setup;
  std::vector<std::string> calls;  // GetModuleFileNameW arguments while the path is read
  std::string stop;                // the fatal-stop message; empty: the run goes on
};

// The first attempt offers 512 units. A path that does not fit leads to a doubled buffer, while a
// returned length above the offered size is taken as the next size. The call list is compared in
// failing rows too, which shows that an error, a full buffer without the matching error code and
// an empty result each end the reading after one attempt.
TEST_F(RunTest, ExecutablePathIsReadWithAGrowingBuffer) {
  const std::u16string long_dir = u"C:\\" + std::u16string(300, u'a') + u"\\" + std::u16string(290, u'b');
  // Two more components of 250 units with their separators bring the directory to 594 + 502 = 1096
  // units and the executable path to 1107. That is beyond 1024, so a third call with 2048 is
  // expected.
  const std::u16string longer_dir = long_dir + u"\\" + std::u16string(250, u'c') + u"\\" + std::u16string(250, u'd');
  const std::vector<ModuleCase> cases = {
      {"fails",
       [] { fake::fail("GetModuleFileNameW", ERROR_ACCESS_DENIED); },
       {"module=0x0 size=512"},
       "Could not determine current exe: Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" }"},
      {"longer than 512",
       [&] {
         fake::set_module_file_name(long_dir + u"\\update.exe");
         // The app has to lie beside the moved executable; the mirn.exe made by SetUp() is in
         // C:\App, which is no longer the install directory in this row.
         fake::make_file(long_dir + u"\\mirn.exe");
       },
       {"module=0x0 size=512", "module=0x0 size=1024"},
       ""},
      {"longer than 1024",
       [&] {
         fake::set_module_file_name(longer_dir + u"\\update.exe");
         fake::make_file(longer_dir + u"\\mirn.exe");
       },
       {"module=0x0 size=512", "module=0x0 size=1024", "module=0x0 size=2048"},
       ""},
      {"larger result is the new size",
       [] {
         fake::script_module_file_name([](char16_t* buffer, DWORD size) -> DWORD {
           // The offer of 512 is answered with 700, and the caller is expected to come back with
           // exactly 700 instead of 1024. That second call passes this test and gets the 17 units
           // of the path.
           if (size < 700) return 700;
           const std::u16string path = u"C:\\App\\update.exe";
           path.copy(buffer, path.size());
           // std::u16string::copy writes no terminator, so it is added by hand. The returned
           // length does not count it.
           buffer[path.size()] = 0;
           return static_cast<DWORD>(path.size());
         });
       },
       {"module=0x0 size=512", "module=0x0 size=700"},
       ""},
      {"full buffer without ERROR_INSUFFICIENT_BUFFER",
       [] { fake::script_module_file_name([](char16_t*, DWORD size) { return size; }); },
       {"module=0x0 size=512"},
       "internal error: entered unreachable code"},
      {"empty path",
       [] { fake::script_module_file_name([](char16_t*, DWORD) { return DWORD{0}; }); },
       {"module=0x0 size=512"},
       "Exe cannot be a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.setup();
    const RunResult r = run();
    EXPECT_EQ(module_file_name_sizes(), c.calls);
    if (c.stop.empty()) {
      EXPECT_EQ(r.status, 0u);
      EXPECT_EQ(r.err, "");
      // ASSERT ends the whole test when the count is wrong, which also skips the remaining rows.
      // It is needed because the next line indexes the first element.
      ASSERT_EQ(fake::processes().size(), 1u);
      EXPECT_TRUE(fake::processes()[0].succeeded);
    } else {
      expect_stop(r, c.stop);
    }
  }
}

// With a directory of 594 units, the application path passed to the launch carries the verbatim
// prefix, whereas the quoted program name in the command line stays as it was joined, without the
// prefix.
TEST_F(RunTest, LongExecutablePathIsUsedInFull) {
  const std::u16string dir = u"C:\\" + std::u16string(300, u'a') + u"\\" + std::u16string(290, u'b');
  fake::set_module_file_name(dir + u"\\update.exe");
  fake::make_file(dir + u"\\mirn.exe");
  const RunResult r = run();
  EXPECT_EQ(r.status, 0u);
  ASSERT_EQ(fake::processes().size(), 1u);
  EXPECT_EQ(fake::processes()[0].application, u"\\\\?\\" + dir + u"\\mirn.exe");
  EXPECT_EQ(fake::processes()[0].command_line, u"\"" + dir + u"\\mirn.exe\"");
}

struct InstallCase {
  std::u16string module;
  std::u16string app;  // the path probed and launched; empty: "Exe cannot be a directory"
};

TEST_F(RunTest, InstallDirectoryIsTheExecutablePathWithoutItsLastComponent) {
  const std::vector<InstallCase> cases = {
      {u"C:\\update.exe", u"C:\\mirn.exe"},
      {u"C:\\App\\\\update.exe", u"C:\\App\\mirn.exe"},
      {u"\\\\server\\share\\update.exe", u"\\\\server\\share\\mirn.exe"},
      {u"C:\\", u""},
      {u"C:", u""},
      {u"\\\\server\\share\\", u""},
      {u"\\", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fake::utf8(c.module));
    restart();
    fake::set_module_file_name(c.module);
    // The app is made just for rows that expect a launch; without it the run would end with status
    // 1 at the existence test.
    if (!c.app.empty()) fake::make_file(c.app);
    const RunResult r = run();
    if (c.app.empty()) {
      expect_stop(r, "Exe cannot be a directory");
      continue;
    }
    EXPECT_EQ(r.status, 0u);
    // The existence test makes the first CreateFileW call of the run, so the front element is the
    // probed path.
    EXPECT_EQ(fake::subjects("CreateFileW").front(), c.app);
    ASSERT_EQ(fake::processes().size(), 1u);
    EXPECT_EQ(fake::processes()[0].application, c.app);
    EXPECT_EQ(fake::processes()[0].command_line, u"\"" + c.app + u"\"");
  }
}

// ---------------------------------------------------------------------------
// The command line.

struct SurrogateCase {
  const char* name;
  // When set, this replaces the executable's own path. It matters for the row with an empty
  // command line, where that path takes the place of the program name.
  std::optional<std::u16string> module;
  std::u16string command_line;
  std::string quoted;  // the quoted element at the end of the stop's message
};

TEST_F(RunTest, UnpairedSurrogateInProgramNameOrArgumentStops) {
  const std::vector<SurrogateCase> cases = {
      {"program name",
       {},
       u"\"" + lone(u"C:\\App\\up", u"date.exe") + u"\" mirn.exe",
       "\"C:\\\\App\\\\up\\u{d800}date.exe\""},
      {"program name without argument", {}, lone(u"up", u"date"), "\"up\\u{d800}date\""},
      {"argument", {}, u"update " + lone(u"mi", u"rn.exe") + u" other", "\"mi\\u{d800}rn.exe\""},
      {"argument with a single quotation mark", {}, u"update " + lone(u"it's", u""), "\"it\\'s\\u{d800}\""},
      {"executable path standing in for an empty command line", lone(u"C:\\App", u"\\update.exe"), u"",
       "\"C:\\\\App\\u{d800}\\\\update.exe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // An empty optional leaves the executable path of the fixture in place. Testing the optional
    // itself, not the string, keeps "not given" apart from an empty path.
    if (c.module) {
      fake::set_module_file_name(*c.module);
      fake::make_file(*c.module);
    }
    const RunResult r = run(c.command_line);
    EXPECT_EQ(r.status, 101u);
    EXPECT_TRUE(r.via_crt);
    const std::string message = stop_message(r.err);
    // Just the end of the message is pinned, so the wording in front of the quoted element may
    // change. The next check demands that there is some wording: the 2 accounts for the colon and
    // the blank.
    EXPECT_TRUE(message.ends_with(": " + c.quoted)) << message;
    EXPECT_GT(message.size(), c.quoted.size() + 2) << "no fixed text before the element";
    // The stop is located in the argument code, not in the run's own logic.
    EXPECT_EQ(r.err.rfind("thread 'main' stopped at update/command_line.cpp:", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("update/run.cpp"), std::string::npos) << r.err;
    // No directory was listed, so the stop came before the walk for staged files.
    EXPECT_EQ(fake::count("FindFirstFileW"), 0u);
    EXPECT_TRUE(staged_untouched());
    EXPECT_TRUE(fake::processes().empty());
  }
}

// The second argument holds an unpaired surrogate, which would stop the run in first place, and
// the third has an open quotation mark. Neither has an effect, and the staged file is replaced as
// usual.
TEST_F(RunTest, ArgumentsAfterTheFirstAreIgnored) {
  const RunResult r = run(u"update mirn.exe " + lone(u"x", u"y") + u" \"unclosed");
  EXPECT_EQ(r.status, 0u);
  EXPECT_FALSE(staged_untouched());
  EXPECT_EQ(fake::content(u"C:\\App\\a.dll"), "new");
}

struct NoArgumentCase {
  const char* name;
  // std::nullopt stands for a null command line, which is a different input from an empty string.
  std::optional<std::u16string> command_line;
};

// Without an argument the walk is left out altogether, so the staged file stays whether or not the
// app is found. A missing app is an ordinary end with status 1 and a plain line on standard error,
// not a fatal stop with status 101.
TEST_F(RunTest, WithoutArgumentOnlyTheDefaultAppIsStarted) {
  const std::vector<NoArgumentCase> cases = {
      {"null command line", std::nullopt},
      {"empty command line", u""},
      {"program name only", u"\"C:\\App\\update.exe\""},
      {"trailing blanks", u"update \t  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool present : {true, false}) {
      SCOPED_TRACE(present ? "mirn.exe present" : "mirn.exe missing");
      restart();
      if (!present) fake::remove(u"C:\\App\\mirn.exe");
      const RunResult r = run(c.command_line);
      EXPECT_FALSE(r.via_crt);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(fake::count("FindFirstFileW"), 0u);
      EXPECT_TRUE(staged_untouched());
      if (present) {
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(fake::processes().size(), 1u);
        EXPECT_EQ(fake::processes()[0].application, u"C:\\App\\mirn.exe");
      } else {
        EXPECT_EQ(r.status, 1u);
        EXPECT_EQ(r.err, "Could not find mirn.exe in the install directory\n");
        EXPECT_TRUE(fake::processes().empty());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Argument mode.

struct ArgumentCase {
  const char* name;
  std::u16string argument;  // as written on the command line after "update "
  // Each entry is a full path, optionally followed by '=' and the content.
  std::vector<std::u16string> files;
  std::u16string probed;                      // the existence test's path, as the open sees it
  std::string err;                            // empty: the app exists
  // An absent value belongs to two outcomes: the app is missing and err is set, or err is empty
  // and the run ends with status 0 without trying a launch, as with the empty argument.
  // command_line is not compared in either.
  std::optional<std::u16string> application;  // absent: CreateProcessW is not called
  std::u16string command_line;
  std::function<void()> setup = {};
  std::vector<std::u16string> untouched = {};  // staged files outside the install directory
};

// The existence test comes before the walk, so a missing app leaves the staged files alone and a
// staged copy of the app does not count as the app. The test accepts a directory: for "mirn" the
// probe finds the directory C:\App\mirn, while the launch starts C:\App\mirn.exe.
TEST_F(RunTest, ArgumentIsJoinedToTheInstallDirectoryAndTested) {
  const std::vector<ArgumentCase> cases = {
      {"plain name", u"mirn.exe", {}, u"C:\\App\\mirn.exe", "", u"C:\\App\\mirn.exe", u"\"C:\\App\\mirn.exe\""},
      {"missing", u"other.exe", {}, u"C:\\App\\other.exe", "Main app does not exist: C:\\App\\other.exe\n", {}, u""},
      {"parent appended unresolved",
       u"..\\mirn.exe",
       {u"C:\\mirn.exe"},
       u"C:\\App\\..\\mirn.exe",
       "",
       u"C:\\App\\..\\mirn.exe",
       u"\"C:\\App\\..\\mirn.exe\""},
      {"parent missing",
       u"..\\mirn.exe",
       {},
       u"C:\\App\\..\\mirn.exe",
       "Main app does not exist: C:\\App\\..\\mirn.exe\n",
       {},
       u""},
      {"another drive",
       u"D:\\Other\\mirn.exe",
       {u"D:\\Other\\mirn.exe", u"D:\\Other\\_new_b=new", u"D:\\Other\\b"},
       u"D:\\Other\\mirn.exe",
       "",
       u"D:\\Other\\mirn.exe",
       u"\"D:\\Other\\mirn.exe\"",
       {},
       {u"D:\\Other\\_new_b"}},
      {"root-relative", u"\\mirn.exe", {u"C:\\mirn.exe"}, u"C:\\mirn.exe", "", u"C:\\mirn.exe", u"\"C:\\mirn.exe\""},
      {"drive-relative",
       u"D:mirn.exe",
       {u"D:\\Work\\mirn.exe"},
       u"\\\\?\\D:\\Work\\mirn.exe",
       "",
       u"D:\\Work\\mirn.exe",
       u"\"D:mirn.exe\"",
       [] { fake::set_drive_directory(u'D', u"D:\\Work"); }},
      {"empty argument", u"\"\"", {}, u"C:\\App\\", "", {}, u""},
      {"directory and program",
       u"mirn",
       {u"C:\\App\\mirn\\inner"},
       u"C:\\App\\mirn",
       "",
       u"C:\\App\\mirn.exe",
       u"\"C:\\App\\mirn\""},
      {"staged app only",
       u"new.exe",
       {u"C:\\App\\_new_new.exe"},
       u"C:\\App\\new.exe",
       "Main app does not exist: C:\\App\\new.exe\n",
       {},
       u""},
      {"name with a space",
       u"\"my app.exe\"",
       {u"C:\\App\\my app.exe"},
       u"C:\\App\\my app.exe",
       "",
       u"C:\\App\\my app.exe",
       u"\"C:\\App\\my app.exe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    for (const auto& f : c.files) {
      // "D:\Other\_new_b=new" splits into the path and "new". Without '=' find() returns npos,
      // substr(0, npos) keeps the whole entry and the file is made empty.
      const auto eq = f.find(u'=');
      fake::make_file(f.substr(0, eq), eq == std::u16string::npos ? "" : fake::utf8(f.substr(eq + 1)));
    }
    if (c.setup) c.setup();
    // Clearing the log after the preparation leaves the run's own calls, which the checks on the
    // first CreateFileW and FindFirstFileW depend on.
    fake::clear_log();
    const RunResult r = run(u"update " + c.argument);
    EXPECT_FALSE(r.via_crt);
    ASSERT_FALSE(fake::subjects("CreateFileW").empty());
    EXPECT_EQ(fake::subjects("CreateFileW").front(), c.probed);
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 1u);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(staged_untouched());
      EXPECT_EQ(fake::count("FindFirstFileW"), 0u);
      EXPECT_TRUE(fake::processes().empty());
      continue;
    }
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.err, "");
    // Staged files are always taken from below the install directory.
    EXPECT_EQ(r.out, "Replacing C:\\App\\_new_a.dll with C:\\App\\a.dll\n");
    EXPECT_EQ(fake::content(u"C:\\App\\a.dll"), "new");
    EXPECT_EQ(fake::subjects("FindFirstFileW").front(), u"C:\\App\\*");
    // These files carry the staged prefix but lie beside an app on another drive. Their unchanged
    // content shows that the argument does not move the place that is searched.
    for (const auto& f : c.untouched) EXPECT_EQ(fake::content(f), "new");
    if (!c.application) {
      EXPECT_EQ(fake::count("CreateProcessW"), 0u);
      continue;
    }
    ASSERT_EQ(fake::processes().size(), 1u);
    EXPECT_EQ(fake::processes()[0].application, *c.application);
    EXPECT_EQ(fake::processes()[0].command_line, c.command_line);
  }
}

// Windows does not resolve ".." in a path with the verbatim prefix, so the join has to do it:
// "..\mirn.exe" below \\?\C:\App becomes \\?\C:\mirn.exe. With a plain install directory the ".."
// is kept in the joined path. The application path loses the prefix again, the command line keeps
// it.
TEST_F(RunTest, VerbatimInstallDirectoryResolvesTheArgument) {
  fake::set_module_file_name(u"\\\\?\\C:\\App\\update.exe");
  fake::make_file(u"C:\\mirn.exe");
  const RunResult r = run(u"update ..\\mirn.exe");
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(fake::subjects("CreateFileW").front(), u"\\\\?\\C:\\mirn.exe");
  EXPECT_EQ(r.out, "Replacing \\\\?\\C:\\App\\_new_a.dll with \\\\?\\C:\\App\\a.dll\n");
  EXPECT_EQ(fake::subjects("FindFirstFileW").front(), u"\\\\?\\C:\\App\\*");
  ASSERT_EQ(fake::processes().size(), 1u);
  EXPECT_EQ(fake::processes()[0].application, u"C:\\mirn.exe");
  EXPECT_EQ(fake::processes()[0].command_line, u"\"\\\\?\\C:\\mirn.exe\"");

  restart();
  fake::set_module_file_name(u"\\\\?\\C:\\App\\update.exe");
  fake::make_file(u"C:\\App\\bin\\mirn.exe");
  // The join also drops a "." component and turns forward slashes into backslashes, since neither
  // has its usual meaning behind the verbatim prefix.
  EXPECT_EQ(run(u"update bin/./mirn.exe").status, 0u);
  EXPECT_EQ(fake::subjects("CreateFileW").front(), u"\\\\?\\C:\\App\\bin\\mirn.exe");
}

// A launch that fails is not reported: status 0, nothing on standard error, and with an argument
// the replacement has already been done and announced.
TEST_F(RunTest, FailedLaunchIsSilentAndEndsWithStatusZero) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"CreateProcessW fails", [] { fake::fail("CreateProcessW", ERROR_FILE_NOT_FOUND); }},
      {"app is a directory",
       [] {
         // The file has to go before a directory can take its name. The existence test still
         // passes, so the failure comes from the launch.
         fake::remove(u"C:\\App\\mirn.exe");
         fake::make_dir(u"C:\\App\\mirn.exe");
       }},
      {"standard handle cannot be duplicated", [] { fake::fail("DuplicateHandle", ERROR_INVALID_HANDLE); }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    for (const bool with_argument : {true, false}) {
      restart();
      setup();
      const RunResult r = run(with_argument ? u"update mirn.exe" : u"update");
      EXPECT_EQ(r.status, 0u);
      EXPECT_FALSE(r.via_crt);
      EXPECT_EQ(r.out, with_argument ? "Replacing C:\\App\\_new_a.dll with C:\\App\\a.dll\n" : "");
      EXPECT_EQ(r.err, "");
      // The failure may come before a process is recorded, so an empty list passes as well; a
      // recorded attempt must not have succeeded.
      for (const auto& p : fake::processes()) EXPECT_FALSE(p.succeeded);
    }
  }
}

// ---------------------------------------------------------------------------
// How the process ends.

TEST_F(RunTest, ExitGoesThroughExitProcessOrTheRuntimeExitAfterTheOutput) {
  struct End {
    const char* name;
    std::u16string command_line;
    std::function<void()> setup;
    std::uint32_t status;
    bool via_crt;
    const char* last_call;
    bool replaced;  // the first staged file was replaced and announced
  };
  // Ordinary ends, with status 0 or 1, go through ExitProcess, and the fatal stop with 101 through
  // the runtime's exit. A read-only target fails the wait, whereas a failing MoveFileExW is a
  // fatal stop; both leave a.dll old.
  const std::vector<End> cases = {
      {"launched", u"update mirn.exe", {}, 0, false, "ExitProcess", true},
      {"missing app", u"update nothing.exe", {}, 1, false, "ExitProcess", false},
      {"wait failed", u"update mirn.exe", [] { fake::set_read_only(u"C:\\App\\a.dll"); }, 1, false, "ExitProcess",
       false},
      {"rename failed", u"update mirn.exe", [] { fake::fail("MoveFileExW", ERROR_ACCESS_DENIED); }, 101, true,
       "crt_exit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Rows without preparation hold an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.setup) c.setup();
    const RunResult r = run(c.command_line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.via_crt, c.via_crt);
    EXPECT_FALSE(r.aborted);
    const auto& log = fake::log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().name, c.last_call);
    EXPECT_EQ(log.back().args, "status=" + std::to_string(c.status));
    // Every line written reached the stream before the end.
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
    // A missing app ends the run before the walk, so there is no announcement. The two failing
    // rows do have it, because the line is written before the wait and the rename. The conversion
    // to std::string makes this a comparison of text, not of pointers.
    if (std::string(c.name) != "missing app") {
      EXPECT_TRUE(r.out.starts_with("Replacing C:\\App\\_new_a.dll with C:\\App\\a.dll\n")) << r.out;
    }
    EXPECT_EQ(fake::content(u"C:\\App\\a.dll"), c.replaced ? "new" : "old");
  }
}

}  // namespace
