// Targets the kit stages with the real update.exe: device names are refused
// (and a file staged by hand under one is reported, as the updater would
// stop at it), and a target named by its short (8.3) name is staged under
// its long name, which the updater's walk installs.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/api/update_client.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"

namespace {

using harness::InstallDir;

// The call returns the length without the NUL when the path fits, the size needed with the NUL
// when it does not, and 0 on failure, so MAX_PATH or more means the buffer holds no path. Both
// failures give an empty string. The path must exist.
std::wstring short_path(const std::wstring& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(buffer, n);
}

TEST(KitTargets, DeviceNamesAreRefusedAndAFileStagedForOneIsReported) {
  const InstallDir install;
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.write(L"app.dat", "the application"));
  ASSERT_TRUE(install.write(L"bin\\core.dll", "old"));
  ASSERT_TRUE(install.write(L"download.dat", "new"));
  // Taken once the setup files are written, so that the comparison after the loop shows a trace
  // left by a refused call.
  const std::vector<std::wstring> before = harness::list_dir(install.dir());
  const std::wstring source = install.path(L"download.dat");
  // The spellings cover both cases of letters, a superscript digit, one or more extensions, a
  // space before the dot, and the device as the last part of a path or as a directory in it.
  for (const wchar_t* name : {L"NUL", L"con", L"COM1", L"lpt9", L"COM\u00B9", L"nul.txt", L"AUX.ini", L"con.tar.gz",
                              L"nul .txt", L"bin\\PRN.dll", L"aux\\core.dll"}) {
    SCOPED_TRACE(harness::utf8(name));
    // Null again for each name, so that the check below shows this refusal handed out no stage.
    update_stage* stage = nullptr;
    EXPECT_EQ(update_stage_begin(install.dir().c_str(), name, &stage), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(stage, nullptr);
    EXPECT_EQ(update_stage_file(install.dir().c_str(), name, source.c_str(), nullptr),
              static_cast<DWORD>(ERROR_INVALID_NAME));
    const harness::RunResult r = harness::run(harness::built_beside(L"update-stage.exe"),
                                              L"update-stage.exe stage " + linux_shell::argument(install.dir()) + L" " +
                                                  linux_shell::argument(name) + L" " + linux_shell::argument(source));
    EXPECT_EQ(r.exit_code, 1u);
    // 123 is ERROR_INVALID_NAME: the command ends with the same code the two calls above return.
    EXPECT_TRUE(r.err.ends_with(" (os error 123)\n")) << r.err;
  }
  EXPECT_EQ(harness::list_dir(install.dir()), before);
  // The listing above does not descend, so a file staged for bin\PRN.dll would show up here.
  EXPECT_EQ(harness::list_dir(install.path(L"bin")), std::vector<std::wstring>{L"core.dll"});

  // Staged by hand, such a file is what the check names: the run would
  // install what comes before it and then stop.
  ASSERT_TRUE(install.write(L"_new_nul.txt", "new"));
  wchar_t problem[512];
  // The prefix makes _new_nul.txt an ordinary name that can be written; the device appears when
  // the prefix is taken off to get the target, nul.txt.
  EXPECT_EQ(update_check_staged(install.dir().c_str(), L"app.dat", problem, std::size(problem)),
            static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(harness::utf8(problem), harness::utf8(install.path(L"_new_nul.txt")) + ": its target " +
                                        harness::utf8(install.path(L"nul.txt")) +
                                        " names a device, which Windows opens instead of a file (the run stops at it)");
  const harness::RunResult run = harness::run(install.updater(), L"update.exe app.dat");
  EXPECT_EQ(run.exit_code, 101u) << run.out << run.err;
  EXPECT_NE(run.err.find("Failed to rename"), std::string::npos) << run.err;
}

// Wine makes up short names of its own (LONG~CH5.DLL) and finds a file by
// one as Windows does.
TEST(KitTargets, ATargetNamedByItsShortNameIsStagedUnderItsLongNameAndInstalled) {
  const InstallDir install;
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.write(L"app.dat", "the application"));
  ASSERT_TRUE(install.write(L"longname-library.dll", "old library"));
  ASSERT_TRUE(install.write(L"Long Directory Name\\settings-file.ini", "old settings"));
  ASSERT_TRUE(install.write(L"new-library.dll", "new library"));
  ASSERT_TRUE(install.write(L"new-settings.ini", "new settings"));
  // The install directory is shortened as well, because short_path shortens the parts above the
  // file too; the prefix to cut off the two paths is the short one.
  const std::wstring dir = short_path(install.dir());
  const std::wstring library = short_path(install.path(L"longname-library.dll"));
  const std::wstring settings = short_path(install.path(L"Long Directory Name\\settings-file.ini"));
  // Where nothing in the path has a short name the call gives the long path back unchanged, and
  // the test would then prove nothing.
  if (library.empty() || library == install.path(L"longname-library.dll")) {
    GTEST_SKIP() << "this volume gives no short names";
  }
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(library.starts_with(dir + L"\\") && settings.starts_with(dir + L"\\")) << harness::utf8(library);
  // The extra 1 skips the backslash: with a dir of 4 units, C:\x, and a library of
  // C:\x\LONG~1.DLL, the cut starts at 5 and leaves LONG~1.DLL.
  const std::wstring short_library = library.substr(dir.size() + 1);
  const std::wstring short_settings = settings.substr(dir.size() + 1);
  std::printf("[ info     ] short names: %s, %s\n", harness::utf8(short_library).c_str(),
              harness::utf8(short_settings).c_str());

  // The directory goes in long and the target short, so the kit itself has to find the long name.
  ASSERT_EQ(update_stage_file(install.dir().c_str(), short_library.c_str(), install.path(L"new-library.dll").c_str(),
                              nullptr),
            0u);
  ASSERT_EQ(update_stage_file(install.dir().c_str(), short_settings.c_str(), install.path(L"new-settings.ini").c_str(),
                              nullptr),
            0u);
  const std::vector<std::wstring> top = harness::list_dir(install.dir());
  EXPECT_NE(std::find(top.begin(), top.end(), L"_new_longname-library.dll"), top.end());
  // A staged name that kept the short form would carry a tilde, as in _new_LONG~1.DLL.
  EXPECT_EQ(std::count_if(top.begin(), top.end(), [](const std::wstring& n) { return n.find(L'~') != n.npos; }), 0);
  EXPECT_EQ(harness::list_dir(install.path(L"Long Directory Name")),
            (std::vector<std::wstring>{L"_new_settings-file.ini", L"settings-file.ini"}));
  wchar_t problem[512];
  EXPECT_EQ(update_check_staged(install.dir().c_str(), L"app.dat", problem, std::size(problem)), 0u)
      << harness::utf8(problem);

  const harness::RunResult run = harness::run(install.updater(), L"update.exe app.dat");
  EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
  EXPECT_EQ(install.read(L"longname-library.dll"), "new library");
  EXPECT_EQ(install.read(L"Long Directory Name\\settings-file.ini"), "new settings");
  // The two source files are still there, so staging copied them instead of moving them, and no
  // _new_ name remains.
  EXPECT_EQ(harness::list_dir(install.dir()),
            (std::vector<std::wstring>{L"Long Directory Name", L"app.dat", L"longname-library.dll", L"new-library.dll",
                                       L"new-settings.ini", L"update.exe"}));
  EXPECT_EQ(harness::list_dir(install.path(L"Long Directory Name")), std::vector<std::wstring>{L"settings-file.ini"});
}

}  // namespace
