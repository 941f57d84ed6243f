// The run of the real update.exe: the install directory, the command line,
// the existence test of the main application and the exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/windows/harness.h"

namespace {

using harness::InstallDir;
using harness::RunOptions;
using harness::RunResult;

// "{dir}" in an expected text stands for the install directory (UTF-8).
std::string expand(std::string text, const InstallDir& install) {
  // The harness supplies the directory in UTF-8 because the expected texts are compared with the
  // program's standard error byte for byte.
  const std::string dir = harness::utf8(install.dir());
  // The search resumes after the inserted directory, so a directory whose own name holds "{dir}"
  // is not expanded again and the loop ends. With dir "C:\t", "{dir}\app.exe" becomes
  // "C:\t\app.exe" and the next search starts at 4. The 5 below is the length of "{dir}".
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
    text.replace(at, 5, dir);
  return text;
}

struct RunCase {
  const char* name;
  // The whole command line, program name included. The executable to start is given separately by
  // run_case, so this text may be empty or name another program.
  std::wstring command_line;
  std::vector<std::wstring> files;  // made in the install directory; a trailing '\' makes a directory
  DWORD status;
  std::string err;  // exact standard error, after expand()
};

// Makes the files of the case, then runs the updater of that directory. It returns a value, so it
// cannot use the ASSERT macros, which need a void function; a failed setup is reported and the run
// still goes ahead.
RunResult run_case(const InstallDir& install, const RunCase& c, const RunOptions& options = {}) {
  for (const std::wstring& f : c.files) {
    // back() on an empty string is undefined, so emptiness is tested first.
    if (!f.empty() && f.back() == L'\\') {
      EXPECT_TRUE(install.mkdir(f)) << c.name;
    } else {
      EXPECT_TRUE(install.write(f, "not a program")) << c.name;
    }
  }
  return harness::run(install.updater(), c.command_line, options);
}

const std::vector<RunCase>& run_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. A \x escape takes every hex digit that follows it; in these rows a character such as
  // 't', '-', '.' or 'y' ends it, which matters when a text is edited.
  static const std::vector<RunCase> cases = {
      {"no argument, no mirn.exe", L"update.exe", {}, 1, "Could not find mirn.exe in the install directory\n"},
      {"empty command line is the no-argument mode", L"", {}, 1, "Could not find mirn.exe in the install directory\n"},
      {"a quoted program name with spaces is element 0",
       L"\"my update.exe\"",
       {},
       1,
       "Could not find mirn.exe in the install directory\n"},
      {"no argument, mirn.exe present", L"update.exe", {L"mirn.exe"}, 0, ""},
      {"missing main app", L"update.exe app.exe", {L"mirn.exe"}, 1, "Main app does not exist: {dir}\\app.exe\n"},
      {"missing main app in a subdirectory",
       L"update.exe \"sub dir\\app.exe\"",
       {L"sub dir\\"},
       1,
       "Main app does not exist: {dir}\\sub dir\\app.exe\n"},
      {"missing main app shown in UTF-8",
       L"update.exe \u00e9t\u00e9-\U0001F600.exe",
       {},
       1,
       "Main app does not exist: {dir}\\\xC3\xA9t\xC3\xA9-\xF0\x9F\x98\x80.exe\n"},
      {"parent reference is appended as written",
       L"update.exe ..\\app.exe",
       {},
       1,
       "Main app does not exist: {dir}\\..\\app.exe\n"},
      {"existing main app", L"update.exe app.dat", {L"app.dat"}, 0, ""},
      {"existing main app in a subdirectory", L"update.exe bin\\app.dat", {L"bin\\app.dat"}, 0, ""},
      {"names compare without regard to case", L"update.exe APP.DAT", {L"app.dat"}, 0, ""},
      {"a directory passes the existence test", L"update.exe sub", {L"sub\\"}, 0, ""},
      {"empty argument names the install directory", L"update.exe \"\"", {}, 0, ""},
      {"only the first argument counts", L"update.exe app.dat missing.exe", {L"app.dat"}, 0, ""},
      {"a missing first argument fails even if the second exists",
       L"update.exe missing.exe app.dat",
       {L"app.dat"},
       1,
       "Main app does not exist: {dir}\\missing.exe\n"},
      {"a later argument with an unpaired surrogate is ignored", L"update.exe app.dat x\xD800y", {L"app.dat"}, 0, ""},
  };
  return cases;
}

TEST(Run, StatusAndMessages) {
  for (const RunCase& c : run_cases()) {
    // A fresh directory for each row, so that a file made for one case cannot satisfy the
    // existence test of the next.
    InstallDir install;
    ASSERT_TRUE(install.ok()) << c.name;
    const RunResult r = run_case(install, c);
    // Without a started process the remaining results mean nothing. ASSERT leaves the whole test,
    // so later rows are skipped, while a failed EXPECT lets them run.
    ASSERT_TRUE(r.started) << c.name << ": CreateProcessW failed with " << r.start_error;
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, expand(c.err, install)) << c.name;
  }
}

// A missing main application is a handled problem: nothing in the install
// directory changes, staged files included.
TEST(Run, MissingMainAppChangesNothing) {
  InstallDir install;
  ASSERT_TRUE(install.ok());
  // Staged for the very application that is missing: the existence test must fail before this file
  // could be moved to app.exe and make it pass.
  ASSERT_TRUE(install.write(L"_new_app.exe", "new"));
  ASSERT_TRUE(install.write(L"lib\\_new_data.bin", "new data"));
  // Old and staged contents differ, so a replacement would show in the reads below.
  ASSERT_TRUE(install.write(L"lib\\data.bin", "old data"));
  const RunResult r = harness::run(install.updater(), L"update.exe app.exe");
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.err, expand("Main app does not exist: {dir}\\app.exe\n", install));
  EXPECT_EQ(install.read(L"_new_app.exe"), "new");
  EXPECT_EQ(install.read(L"lib\\_new_data.bin"), "new data");
  EXPECT_EQ(install.read(L"lib\\data.bin"), "old data");
  EXPECT_FALSE(install.has(L"app.exe"));
}

struct SurrogateCase {
  const char* name;
  std::wstring command_line;
  std::string quoted;  // the element as the report shows it
};

// An element that cannot become UTF-8 is a fatal stop with the element in
// the report; the program name counts as well as the argument.
TEST(Run, UnpairedSurrogateIsFatal) {
  // The literals are split after \xD800 and \xDBFF because the next letters, 'b' and 'a', are hex
  // digits and would be taken into the escape.
  const std::vector<SurrogateCase> cases = {
      {"lone high surrogate in the argument",
       L"update.exe a\xD800"
       L"b.exe",
       "\"a\\u{d800}b.exe\""},
      {"lone low surrogate in the argument", L"update.exe \xDC01", "\"\\u{dc01}\""},
      {"surrogate in the program name",
       L"upd\xDBFF"
       L"ate.exe",
       "\"upd\\u{dbff}ate.exe\""},
  };
  for (const SurrogateCase& c : cases) {
    InstallDir install;
    ASSERT_TRUE(install.ok()) << c.name;
    // With mirn.exe present, a run without arguments would end with 0, so the 101 of the
    // program-name row can come only from the name itself.
    ASSERT_TRUE(install.write(L"mirn.exe", "not a program"));
    ASSERT_TRUE(install.write(L"_new_mirn.exe", "new"));
    const RunResult r = harness::run(install.updater(), c.command_line);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 101u) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Located in the argument code, not in the run's own logic.
    EXPECT_EQ(r.err.rfind("thread 'main' stopped at update/command_line.cpp:", 0), 0u) << c.name << ": " << r.err;
    // Searched for rather than compared whole, since the report also holds a source position that
    // moves with edits.
    EXPECT_NE(r.err.find(c.quoted), std::string::npos) << c.name << ": " << r.err;
    // Lines end in a bare \n; a stream in text mode would write \r\n.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(install.read(L"mirn.exe"), "not a program") << c.name;
    EXPECT_EQ(install.read(L"_new_mirn.exe"), "new") << c.name;
  }
}

// Without standard handles the messages are dropped and the status stays.
TEST(Run, NoStandardHandlesKeepsTheStatus) {
  RunOptions quiet;
  quiet.no_std_handles = true;
  struct Row {
    std::wstring command_line;
    bool with_mirn;
    DWORD status;
  };
  // With mirn.exe present, the third row still gives 1: a named application is tested in its
  // place.
  const std::vector<Row> rows = {
      {L"update.exe", false, 1},
      {L"update.exe", true, 0},
      {L"update.exe missing.exe", true, 1},
      {L"update.exe \xD800", true, 101},
  };
  for (const Row& row : rows) {
    InstallDir install;
    ASSERT_TRUE(install.ok());
    if (row.with_mirn) {
      ASSERT_TRUE(install.write(L"mirn.exe", "not a program"));
    }
    const RunResult r = harness::run(install.updater(), row.command_line, quiet);
    EXPECT_FALSE(r.timed_out) << harness::utf8(row.command_line);
    // The status is the only result compared here, as no output can be captured.
    EXPECT_EQ(r.exit_code, row.status) << harness::utf8(row.command_line);
  }
}

// The install directory is where update.exe lies, not the current directory.
TEST(Run, InstallDirectoryIsTheProgramsOwn) {
  InstallDir install;
  harness::InstallOptions no_updater;
  no_updater.with_updater = false;
  InstallDir elsewhere(no_updater);
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(elsewhere.ok());
  // Only the current directory of the run holds app.dat, so a lookup there would end with 0
  // instead of 1.
  ASSERT_TRUE(elsewhere.write(L"app.dat", "not a program"));
  RunOptions options;
  options.current_directory = elsewhere.dir();
  const RunResult r = harness::run(install.updater(), L"update.exe app.dat", options);
  EXPECT_EQ(r.exit_code, 1u);
  // {dir} expands to the updater's directory, so the message also shows which directory was
  // searched.
  EXPECT_EQ(r.err, expand("Main app does not exist: {dir}\\app.dat\n", install));
}

}  // namespace
