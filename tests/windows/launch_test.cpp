// The start of the main application by the real update.exe, seen from the
// stand-in: which program runs, its exact command line, and what it inherits
// from the updater (current directory, environment, standard handles). The
// updater does not wait for it, and a main application that cannot be
// started is no failure of the run.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/windows/batch_names.h"
#include "tests/windows/harness.h"

namespace {

using harness::InstallDir;
using harness::RunOptions;
using harness::RunResult;

constexpr char kLaunched[] = "mirn stand-in ran\n";

harness::InstallOptions without_standin() { return {}; }

// "{dir}" in an expected text stands for the install directory.
std::wstring expand(std::wstring text, const InstallDir& install) {
  for (std::size_t at = text.find(L"{dir}"); at != std::wstring::npos; at = text.find(L"{dir}", at + 1)) {
    text.replace(at, 5, install.dir());
  }
  return text;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

struct Launched {
  RunResult run;
  std::optional<harness::Record> record;  // the stand-in's, when it ran
};

// Runs the updater with the stand-in told where to leave its record.
// `expect_start` says whether to wait for the record or only to look for it.
Launched run_updater(const InstallDir& install, const std::wstring& command_line, bool expect_start,
                     RunOptions options = {}) {
  const std::wstring record = install.path(L"record");
  options.environment.emplace_back(L"STANDIN_RECORD", record);
  Launched l;
  l.run = harness::run(install.updater(), command_line, options);
  if (expect_start) {
    l.record = harness::wait_for_record(record);
  } else if (harness::exists(record)) {
    l.record = harness::wait_for_record(record, std::chrono::milliseconds(0));
  }
  return l;
}

struct StartCase {
  const char* name;
  std::vector<std::wstring> dirs;      // made in the install directory
  std::vector<std::wstring> standins;  // copies of the stand-in
  std::vector<std::wstring> files;     // other files ("not a program")
  std::wstring command_line;           // of update.exe
  std::wstring exe;                    // the program that runs, relative
  std::wstring child_command_line;     // exactly, after expand()
};

// The program started and its command line: the main-application path in
// quotation marks, as the updater formed it, and nothing else.
TEST(Launch, StartsTheProgramWithItsQuotedPath) {
  const std::vector<StartCase> cases = {
      {"no argument starts mirn.exe", {}, {L"mirn.exe"}, {}, L"update.exe", L"mirn.exe", L"\"{dir}\\mirn.exe\""},
      {"argument mirn.exe", {}, {L"mirn.exe"}, {}, L"update.exe mirn.exe", L"mirn.exe", L"\"{dir}\\mirn.exe\""},
      {"program in a subdirectory",
       {},
       {L"bin\\app.exe"},
       {},
       L"update.exe bin\\app.exe",
       L"bin\\app.exe",
       L"\"{dir}\\bin\\app.exe\""},
      {"spaces in the path are not escaped",
       {},
       {L"my app\\run me.exe"},
       {},
       L"update.exe \"my app\\run me.exe\"",
       L"my app\\run me.exe",
       L"\"{dir}\\my app\\run me.exe\""},
      {"a forward slash stays as written",
       {},
       {L"bin\\app.exe"},
       {},
       L"update.exe bin/app.exe",
       L"bin\\app.exe",
       L"\"{dir}\\bin/app.exe\""},
      {"only the first argument counts",
       {},
       {L"mirn.exe"},
       {},
       L"update.exe mirn.exe --flag other",
       L"mirn.exe",
       L"\"{dir}\\mirn.exe\""},
      {".EXE in capitals", {}, {L"mirn.exe"}, {}, L"update.exe MIRN.EXE", L"mirn.exe", L"\"{dir}\\MIRN.EXE\""},
      {"a directory named like the program, the program beside it",
       {L"mirn"},
       {L"mirn.exe"},
       {},
       L"update.exe mirn",
       L"mirn.exe",
       L"\"{dir}\\mirn\""},
      {"a name without .exe whose .exe exists",
       {},
       {L"tool.exe"},
       {L"tool"},
       L"update.exe tool",
       L"tool.exe",
       L"\"{dir}\\tool\""},
      {"a program beside a script of its name is started directly",
       {},
       {L"run.cmd.exe"},
       {L"run.cmd"},
       L"update.exe run.cmd",
       L"run.cmd.exe",
       L"\"{dir}\\run.cmd\""},
  };
  for (const StartCase& c : cases) {
    InstallDir install(without_standin());
    ASSERT_TRUE(install.ok()) << c.name;
    for (const std::wstring& d : c.dirs) ASSERT_TRUE(install.mkdir(d)) << c.name;
    for (const std::wstring& s : c.standins) ASSERT_TRUE(install.add_standin(s)) << c.name;
    for (const std::wstring& f : c.files) ASSERT_TRUE(install.write(f, "not a program")) << c.name;

    const Launched l = run_updater(install, c.command_line, true);
    EXPECT_FALSE(l.run.timed_out) << c.name;
    EXPECT_EQ(l.run.exit_code, 0u) << c.name;
    EXPECT_EQ(l.run.out, kLaunched) << c.name;
    EXPECT_EQ(l.run.err, "") << c.name;
    ASSERT_TRUE(l.record) << c.name << ": the program did not start";
    EXPECT_TRUE(same_path(l.record->at(L"exe"), install.path(c.exe)))
        << c.name << ": " << harness::utf8(l.record->at(L"exe"));
    EXPECT_EQ(l.record->at(L"command_line"), expand(c.child_command_line, install)) << c.name;
  }
}

// The child runs in the updater's current directory (not the install
// directory), with the updater's environment, writing into the updater's
// standard output and error.
TEST(Launch, ChildInheritsDirectoryEnvironmentAndStreams) {
  InstallDir install(without_standin());
  harness::InstallOptions plain;
  plain.with_updater = false;
  InstallDir elsewhere(plain);
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(elsewhere.ok());
  ASSERT_TRUE(install.add_standin(L"mirn.exe"));
  RunOptions options;
  options.current_directory = elsewhere.dir();
  options.environment.emplace_back(L"STANDIN_ENV", L"from the updater: caf\u00e9 \U0001F600");

  const Launched l = run_updater(install, L"update.exe mirn.exe", true, options);
  EXPECT_EQ(l.run.exit_code, 0u);
  EXPECT_EQ(l.run.out, kLaunched);
  ASSERT_TRUE(l.record);
  EXPECT_EQ(l.record->at(L"current_directory"), elsewhere.dir());
  ASSERT_EQ(l.record->count(L"env"), 1u);
  EXPECT_EQ(l.record->at(L"env"), L"from the updater: caf\u00e9 \U0001F600");
  EXPECT_EQ(l.record->at(L"stdout"), L"pipe");
  EXPECT_EQ(l.record->at(L"stderr"), L"pipe");
  EXPECT_NE(l.record->at(L"stdin"), L"none");
}

// The updater ends straight after the start, while the child runs on, and
// the child's own status does not become the updater's.
TEST(Launch, DoesNotWaitForTheChild) {
  InstallDir install(without_standin());
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.add_standin(L"mirn.exe"));
  RunOptions options;
  options.environment.emplace_back(L"STANDIN_SLEEP_MS", L"6000");
  options.environment.emplace_back(L"STANDIN_EXIT_CODE", L"9");

  const Launched l = run_updater(install, L"update.exe mirn.exe", true, options);
  EXPECT_FALSE(l.run.timed_out);
  EXPECT_EQ(l.run.exit_code, 0u);
  EXPECT_LT(l.run.elapsed, std::chrono::milliseconds(5000)) << "the updater waited for the child";
  // The pipes stay open until the child is done, so its line still arrives.
  EXPECT_EQ(l.run.out, kLaunched);
  EXPECT_TRUE(l.record);
}

// Makes a copy of the stand-in a program of the GUI subsystem, which is
// started without a console of its own (Subsystem in the PE optional header).
bool make_gui_program(const std::wstring& path) {
  std::optional<std::string> image = harness::read_file(path);
  if (!image || image->size() < 0x40) return false;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>((*image)[at]); };
  const std::size_t pe = static_cast<std::size_t>(byte(0x3C) | byte(0x3D) << 8 | byte(0x3E) << 16) |
                         static_cast<std::size_t>(byte(0x3F)) << 24;
  const std::size_t subsystem = pe + 4 + 20 + 68;
  if (subsystem + 2 > image->size() || image->compare(pe, 4, std::string("PE\0\0", 4)) != 0) return false;
  (*image)[subsystem] = 2;  // IMAGE_SUBSYSTEM_WINDOWS_GUI
  (*image)[subsystem + 1] = 0;
  return harness::write_file(path, *image);
}

// Started without standard handles, the updater hands the child none: a GUI
// program then has none at all, and a console program has at most the
// console that Windows makes for it, never the handles of the updater's
// parent.
TEST(Launch, NoStandardHandlesForTheChildWhenTheUpdaterHasNone) {
  for (const bool gui : {true, false}) {
    for (const std::wstring command_line : {L"update.exe", L"update.exe mirn.exe"}) {
      const std::string name = harness::utf8(command_line) + (gui ? ", GUI program" : ", console program");
      InstallDir install(without_standin());
      ASSERT_TRUE(install.ok()) << name;
      ASSERT_TRUE(install.add_standin(L"mirn.exe")) << name;
      if (gui) {
        ASSERT_TRUE(make_gui_program(install.path(L"mirn.exe"))) << name;
      }
      RunOptions options;
      options.no_std_handles = true;
      const Launched l = run_updater(install, command_line, true, options);
      EXPECT_EQ(l.run.exit_code, 0u) << name;
      ASSERT_TRUE(l.record) << name;
      for (const wchar_t* stream : {L"stdin", L"stdout", L"stderr"}) {
        const std::wstring kind = l.record->at(stream);
        if (gui) {
          EXPECT_EQ(kind, L"none") << name << ": " << harness::utf8(stream);
        } else {
          EXPECT_TRUE(kind == L"none" || kind == L"char")
              << name << ": " << harness::utf8(stream) << " is " << harness::utf8(kind);
        }
      }
    }
  }
}

struct NoStartCase {
  const char* name;
  std::vector<std::wstring> dirs;
  std::vector<std::wstring> standins;  // programs that must not run
  std::vector<std::wstring> files;
  std::wstring command_line;
};

// A main application that exists but cannot be started: nothing runs,
// nothing is reported, and the run still ends with 0.
TEST(Launch, StartsNothingAndStillSucceeds) {
  const std::vector<NoStartCase> cases = {
      {"the main application is a directory", {L"plugins"}, {}, {}, L"update.exe plugins"},
      {"a directory named .exe is not looked up with another .exe",
       {L"tool.exe"},
       {L"tool.exe.exe"},
       {},
       L"update.exe tool.exe"},
      {"the same with .EXE in capitals", {L"TOOL.EXE"}, {L"TOOL.EXE.exe"}, {}, L"update.exe TOOL.EXE"},
      // A program named ".exe" would be what appending ".exe" to a path
      // that ends in a separator finds.
      {"empty argument: the install directory", {}, {L"mirn.exe", L".exe"}, {}, L"update.exe \"\""},
      {"a path ending in a backslash", {L"tool"}, {L"tool.exe", L"tool\\.exe"}, {}, L"update.exe tool\\"},
      {"a path ending in a slash", {L"tool"}, {L"tool.exe", L"tool\\.exe"}, {}, L"update.exe tool/"},
      {"a file that is not a program", {}, {}, {L"readme.txt"}, L"update.exe readme.txt"},
  };
  for (const NoStartCase& c : cases) {
    InstallDir install(without_standin());
    ASSERT_TRUE(install.ok()) << c.name;
    for (const std::wstring& d : c.dirs) ASSERT_TRUE(install.mkdir(d)) << c.name;
    for (const std::wstring& s : c.standins) ASSERT_TRUE(install.add_standin(s)) << c.name;
    for (const std::wstring& f : c.files) ASSERT_TRUE(install.write(f, "not a program")) << c.name;

    const Launched l = run_updater(install, c.command_line, false);
    EXPECT_FALSE(l.run.timed_out) << c.name;
    EXPECT_EQ(l.run.exit_code, 0u) << c.name;
    EXPECT_EQ(l.run.out, "") << c.name;
    EXPECT_EQ(l.run.err, "") << c.name;
    EXPECT_FALSE(l.record) << c.name << ": started " << harness::utf8(l.record->at(L"command_line"));
  }
}

struct ScriptCase {
  const char* name;
  std::wstring script;        // relative to the install directory
  std::wstring command_line;  // of update.exe
};

// A batch script runs through the command processor. Its command line cannot
// be read back under Wine (%CMDCMDLINE% is empty there), so the script shows
// what arrived: it names itself (%~f0, which needs the command extensions
// that /e:ON turns on) in a file beside it and writes a line to the
// standard output it inherited. A script whose path holds spaces and an "&"
// runs only when its path reaches cmd.exe quoted.
TEST(Launch, BatchScriptRunsThroughTheCommandProcessor) {
  const std::vector<ScriptCase> cases = {
      {"a .cmd script with spaces and & in its path", L"my scripts\\run & go.cmd",
       L"update.exe \"my scripts\\run & go.cmd\""},
      {"a .BAT script in capitals", L"TASK.BAT", L"update.exe TASK.BAT"},
  };
  const std::string body =
      "@echo off\r\n"
      "> \"%~dp0ran.txt\" echo \"%~f0\"\r\n"
      "echo script ran\r\n";
  for (const ScriptCase& c : cases) {
    InstallDir install(without_standin());
    ASSERT_TRUE(install.ok()) << c.name;
    ASSERT_TRUE(install.write(c.script, body)) << c.name;
    const std::wstring script = install.path(c.script);
    const std::wstring ran = script.substr(0, script.find_last_of(L'\\') + 1) + L"ran.txt";

    const Launched l = run_updater(install, c.command_line, false);
    EXPECT_FALSE(l.run.timed_out) << c.name;
    EXPECT_EQ(l.run.exit_code, 0u) << c.name;
    EXPECT_EQ(l.run.err, "") << c.name;
    // The script inherited the pipe, so it has finished once the run has.
    EXPECT_EQ(l.run.out, "script ran\r\n") << c.name;
    const std::optional<std::string> named = harness::read_file(ran);
    ASSERT_TRUE(named) << c.name << ": the script did not run";
    EXPECT_TRUE(same_path(harness::widen(*named), L"\"" + script + L"\"\r\n")) << c.name << ": " << *named;
  }
}

// The names of batch_names.h with X set as an attacker sets it: a script
// whose path holds a % is a launch the updater cannot make safely (cmd.exe
// would expand %X% even inside the quotation marks and run the attacker's
// script), so it starts nothing and, as after any failed launch, says
// nothing and ends with 0. Every other name runs the real script.
TEST(Launch, ABatchScriptWhoseNameCmdWouldExpandNeverRunsAndTheOthersDo) {
  for (const batch_names::Name& n : batch_names::names()) {
    SCOPED_TRACE(n.name);
    InstallDir install(without_standin());
    ASSERT_TRUE(install.ok());
    const batch_names::Attack attack(install);
    ASSERT_TRUE(attack.ok());
    ASSERT_TRUE(install.write(n.app, batch_names::kReal));
    // A script inherits the updater's output pipe: it has ended once the run has.
    const RunResult r = harness::run(install.updater(), L"update.exe \"" + n.app + L"\"");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(attack.ran(), n.expands ? std::vector<std::string>{} : std::vector<std::string>{"real"});
  }
}

}  // namespace
