// The real update.exe on hostile trees and paths: names in every script,
// paths far beyond MAX_PATH, names that Windows calls cannot address, a
// tree 200 levels deep, a directory of 20,000 entries, directory-link
// cycles, links to files and broken links, a target turned into a
// directory, and standard handles that are missing, closed or on a full
// disk. Each run ends with the documented status and message, in bounded
// time.
//
// Links and names that Windows calls refuse are made from the Linux side
// (tests/windows/linux_shell.h); those cases are skipped outside Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"

namespace {

using harness::InstallDir;
using harness::RunResult;
using std::chrono::milliseconds;

const wchar_t* const kCommandLine = L"update.exe app.dat";

// An install directory with the main application (a plain file: its
// launch fails silently, which keeps these runs free of children).
struct Install : InstallDir {
  explicit Install(const harness::InstallOptions& options = {}) : InstallDir(options) {
    ok_ = ok() && write(L"app.dat", "app");
  }
  // Links first: removing the tree with Windows calls would not get rid of
  // Linux links to directories.
  ~Install() {
    if (linux_shell::available()) linux_shell::remove_all(dir());
  }
  bool ready() const { return ok_; }
  // Runs the updater in argument mode with a generous bound.
  RunResult run(milliseconds timeout = milliseconds(120000)) const {
    harness::RunOptions options;
    options.timeout = timeout;
    return harness::run(updater(), kCommandLine, options);
  }
  // The Linux path of a file in it.
  std::string unix(std::wstring_view relative = {}) const {
    return linux_shell::unix_path(relative.empty() ? dir() : path(relative)).value_or("");
  }

 private:
  bool ok_ = false;
};

// "{dir}" in an expected text stands for the install directory (UTF-8).
std::string expand(std::string text, const InstallDir& install) {
  const std::string dir = harness::utf8(install.dir());
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
    text.replace(at, 5, dir);
  return text;
}

std::string replacing_line(const std::wstring& staged, const std::wstring& target) {
  return "Replacing " + harness::utf8(staged) + " with " + harness::utf8(target) + "\n";
}

#define REQUIRE_LINUX_SHELL()                                                     \
  do {                                                                            \
    if (!linux_shell::available()) GTEST_SKIP() << "needs the Linux side (Wine)"; \
  } while (false)

// Accents, CJK and emoji outside the BMP, in the install directory's name
// and in staged names, go through as they are and show in UTF-8.
TEST(HostileTree, NonAsciiNames) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  harness::InstallOptions options;
  options.base = harness::join(std::wstring(temp, n), L"update-tests\\\u00eenst\u00e0ll \u65e5\u672c \U0001F600");
  Install install(options);
  ASSERT_TRUE(install.ready()) << harness::non_ascii_name_problem(options.base);
  const std::vector<std::wstring> names = {L"caf\u00e9.dll", L"\u4e2d\u6587\u8d44\u6e90.pak", L"\U0001F680 launch.bin",
                                           L"donn\u00e9es\\\u00c5ngstr\u00f6m.txt",
                                           L"\u0928\u092e\u0938\u094d\u0924\u0947"};
  for (const std::wstring& name : names) {
    const std::size_t cut = name.find_last_of(L'\\');
    const std::wstring dir = cut == std::wstring::npos ? L"" : name.substr(0, cut + 1);
    const std::wstring leaf = cut == std::wstring::npos ? name : name.substr(cut + 1);
    ASSERT_TRUE(install.write(name, "old")) << harness::non_ascii_name_problem(name);
    ASSERT_TRUE(install.write(dir + L"_new_" + leaf, "new " + harness::utf8(leaf)))
        << harness::non_ascii_name_problem(leaf);
  }
  const RunResult r = install.run();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
  for (const std::wstring& name : names) {
    const std::size_t cut = name.find_last_of(L'\\');
    const std::wstring dir = cut == std::wstring::npos ? L"" : name.substr(0, cut + 1);
    const std::wstring leaf = cut == std::wstring::npos ? name : name.substr(cut + 1);
    EXPECT_EQ(install.read(name), "new " + harness::utf8(leaf)) << harness::utf8(name);
    EXPECT_NE(r.out.find(replacing_line(install.path(dir + L"_new_" + leaf), install.path(name))), std::string::npos)
        << r.out;
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(names.size()));
}

// Makes each directory of `relative` below the install directory, through
// the verbatim form so that no length limit applies.
bool make_long_dirs(const InstallDir& install, const std::wstring& relative) {
  std::wstring path = L"\\\\?\\" + install.dir();
  for (std::size_t start = 0; start < relative.size();) {
    std::size_t end = relative.find(L'\\', start);
    if (end == std::wstring::npos) end = relative.size();
    path += L"\\" + relative.substr(start, end - start);
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    start = end + 1;
  }
  return true;
}

// Staged files in directories whose full paths pass 260 units, up to about
// the longest that Wine can map to a Linux path (4,096 bytes).
TEST(HostileTree, PathsLongerThanMaxPath) {
  Install install;
  ASSERT_TRUE(install.ready());
  const std::wstring piece(200, L'p');
  std::vector<std::wstring> dirs = {piece.substr(0, 150), piece + L"\\" + piece.substr(0, 100),
                                    piece + L"\\" + piece + L"\\" + piece + L"\\" + piece + L"\\" + piece};
  if (linux_shell::available()) {
    // As long as the Linux path allows, with room for the file names.
    const std::size_t room = 4000 - install.unix().size() - 40;
    std::wstring longest;
    while (longest.size() + piece.size() + 1 < room) longest += (longest.empty() ? L"" : L"\\") + piece;
    dirs.push_back(longest);
  }
  std::printf("[ info     ] longest directory: %zu units\n", install.dir().size() + 1 + dirs.back().size());
  for (const std::wstring& dir : dirs) {
    SCOPED_TRACE("directory of " + std::to_string(install.dir().size() + 1 + dir.size()) + " units");
    ASSERT_TRUE(make_long_dirs(install, dir)) << GetLastError();
    const std::wstring verbatim = L"\\\\?\\" + install.path(dir);
    ASSERT_TRUE(harness::write_file(verbatim + L"\\data.bin", "old"));
    ASSERT_TRUE(harness::write_file(verbatim + L"\\_new_data.bin", "new"));
  }
  const RunResult r = install.run();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  for (const std::wstring& dir : dirs) {
    SCOPED_TRACE("directory of " + std::to_string(install.dir().size() + 1 + dir.size()) + " units");
    const std::wstring verbatim = L"\\\\?\\" + install.path(dir);
    EXPECT_EQ(harness::read_file(verbatim + L"\\data.bin"), "new");
    EXPECT_FALSE(harness::exists(verbatim + L"\\_new_data.bin"));
    EXPECT_NE(r.out.find(replacing_line(install.path(dir + L"\\_new_data.bin"), install.path(dir + L"\\data.bin"))),
              std::string::npos);
  }
}

// Spaces and dots inside names are ordinary characters.
TEST(HostileTree, SpacesAndDotsInNames) {
  Install install;
  ASSERT_TRUE(install.ready());
  const std::vector<std::wstring> names = {
      L"with space.txt", L" leading space",         L"many...dots", L".hidden", L"..two dots first",
      L"no extension",   L"sub dir.d\\in.side file"};
  for (const std::wstring& name : names) {
    const std::size_t cut = name.find_last_of(L'\\');
    const std::wstring dir = cut == std::wstring::npos ? L"" : name.substr(0, cut + 1);
    ASSERT_TRUE(install.write(name, "old"));
    ASSERT_TRUE(install.write(dir + L"_new_" + name.substr(dir.size()), "new"));
  }
  const RunResult r = install.run();
  EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
  for (const std::wstring& name : names) EXPECT_EQ(install.read(name), "new") << harness::utf8(name);
}

// A name that ends in a dot or a space exists on disk (made from the Linux
// side) but cannot be addressed by a plain Windows path: Windows drops the
// trailing dots and spaces. The target then seems missing (status 1), or,
// when the shortened name exists, the probe finds that file and the rename
// of the staged file, whose name loses its dot too, fails (a fatal stop).
// Nothing is lost in either case.
TEST(HostileTree, NamesEndingInDotsOrSpaces) {
  REQUIRE_LINUX_SHELL();
  struct Case {
    const char* name;
    std::string target;  // Linux names
    std::string staged;
    std::string shortened;  // a file under the shortened name, if any
    DWORD status;
    std::string line;  // a line of standard output or error, after expand()
  };
  const std::vector<Case> cases = {
      {"trailing dot", "dot.", "_new_dot.", "", 1,
       "Something failed when waiting for lock to release on {dir}\\dot.: Os { code: 2, kind: NotFound"},
      {"trailing space", "space ", "_new_space ", "", 1,
       "Something failed when waiting for lock to release on {dir}\\space : Os { code: 2, kind: NotFound"},
      {"trailing dot, shortened name present", "dot.", "_new_dot.", "dot", 101,
       "Failed to rename: Os { code: 2, kind: NotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    ASSERT_TRUE(install.ready());
    const std::string dir = install.unix();
    std::string command = "cd " + linux_shell::shell_word(dir) + " && printf old > " +
                          linux_shell::shell_word(c.target) + " && printf new > " + linux_shell::shell_word(c.staged);
    if (!c.shortened.empty()) command += " && printf other > " + linux_shell::shell_word(c.shortened);
    ASSERT_EQ(linux_shell::run(command), 0);
    const RunResult r = install.run();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(expand(c.line, install)), std::string::npos) << r.out << r.err;
    const std::wstring target = harness::widen(c.target);
    const std::wstring staged = harness::widen(c.staged);
    EXPECT_EQ(harness::read_file(L"\\\\?\\" + install.path(target)), "old");
    EXPECT_EQ(harness::read_file(L"\\\\?\\" + install.path(staged)), "new");
    if (!c.shortened.empty()) {
      EXPECT_EQ(install.read(harness::widen(c.shortened)), "other");
    }
  }
}

// 200 levels of directories: the walk holds a search per level and the
// paths reach far past 260 units.
TEST(HostileTree, TwoHundredLevelsDeep) {
  Install install;
  ASSERT_TRUE(install.ready());
  std::wstring deep;
  for (int level = 0; level < 200; ++level) deep += (level == 0 ? L"" : L"\\") + std::wstring(L"d");
  ASSERT_TRUE(make_long_dirs(install, deep));
  const std::wstring verbatim = L"\\\\?\\" + install.path(deep);
  ASSERT_TRUE(harness::write_file(verbatim + L"\\leaf.bin", "old"));
  ASSERT_TRUE(harness::write_file(verbatim + L"\\_new_leaf.bin", "new"));
  ASSERT_TRUE(install.write(L"top.bin", "old"));
  ASSERT_TRUE(install.write(L"_new_top.bin", "new"));
  const RunResult r = install.run();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(harness::read_file(verbatim + L"\\leaf.bin"), "new");
  EXPECT_EQ(install.read(L"top.bin"), "new");
}

// One directory of 20,000 entries, staged files among them.
TEST(HostileTree, TwentyThousandEntriesInOneDirectory) {
  Install install;
  ASSERT_TRUE(install.ready());
  ASSERT_TRUE(install.mkdir(L"big"));
  if (linux_shell::available()) {
    ASSERT_EQ(linux_shell::run("cd " + linux_shell::shell_word(install.unix(L"big")) +
                               " && seq -f 'entry%05g.dat' 1 19990 | xargs touch"),
              0);
  } else {
    for (int i = 1; i <= 19990; ++i) ASSERT_TRUE(install.write(L"big\\entry" + std::to_wstring(i) + L".dat", ""));
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(install.write(L"big\\staged" + std::to_wstring(i) + L".bin", "old"));
    ASSERT_TRUE(install.write(L"big\\_new_staged" + std::to_wstring(i) + L".bin", "new"));
  }
  ASSERT_EQ(harness::list_dir(install.path(L"big")).size(), 20000u);
  const RunResult r = install.run();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(install.read(L"big\\staged" + std::to_wstring(i) + L".bin"), "new");
}

struct LinkCase {
  const char* name;
  std::string setup;  // shell commands run in the install directory
  DWORD status;
  std::vector<std::wstring> replaced;   // targets that end up "new"
  std::vector<std::wstring> untouched;  // files that keep "old"
  std::string line;                     // a line expected in standard output or error, after expand()
};

// Linux symbolic links, which Wine lists as directory links (0x410) or
// file links. A link back to a directory being walked is not entered
// again, so cycles end. A directory that the walk reaches both directly
// and through links is walked twice and its staged file comes up twice:
// the second rename finds it gone. Links to files and broken links are
// passed over.
TEST(HostileTree, DirectoryLinkCyclesAndOtherLinks) {
  REQUIRE_LINUX_SHELL();
  const std::string stage_top = " && printf old > top.bin && printf new > _new_top.bin";
  const std::vector<LinkCase> cases = {
      {"a link to its own directory",
       "mkdir x && ln -s . x/self && printf old > x/a && printf new > x/_new_a" + stage_top,
       0,
       {L"x\\a", L"top.bin"},
       {},
       ""},
      {"a link to the install directory",
       "mkdir x && ln -s .. x/up && printf old > x/a && printf new > x/_new_a" + stage_top,
       0,
       {L"x\\a", L"top.bin"},
       {},
       ""},
      {"a ring of three links, staged files outside it",
       "mkdir x y z && ln -s ../y x/l1 && ln -s ../z y/l2 && ln -s ../x z/l3" + stage_top,
       0,
       {L"top.bin"},
       {},
       ""},
      {"a ring of three links with a staged file inside",
       "mkdir x y z && ln -s ../y x/l1 && ln -s ../z y/l2 && ln -s ../x z/l3 && printf old > y/b && "
       "printf new > y/_new_b",
       101,
       {L"y\\b"},
       {},
       "Failed to rename: Os { code: 2, kind: NotFound"},
      {"a link to a file and a broken link",
       "printf old > data.bin && ln -s data.bin file.lnk && ln -s gone broken.lnk && ln -s gone _new_gone.lnk" +
           stage_top,
       0,
       {L"top.bin"},
       {L"data.bin"},
       ""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    ASSERT_TRUE(install.ready());
    ASSERT_EQ(linux_shell::run("cd " + linux_shell::shell_word(install.unix()) + " && " + c.setup), 0);
    const RunResult r = install.run(milliseconds(60000));
    ASSERT_FALSE(r.timed_out) << "the walk did not end";
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    if (!c.line.empty()) {
      EXPECT_NE((r.out + r.err).find(expand(c.line, install)), std::string::npos) << r.out << r.err;
    }
    for (const std::wstring& f : c.replaced) EXPECT_EQ(install.read(f), "new") << harness::utf8(f);
    for (const std::wstring& f : c.untouched) EXPECT_EQ(install.read(f), "old") << harness::utf8(f);
  }
}

// A target that became a directory after an earlier run cannot be opened
// for writing: the wait fails (status 1) and both stay as they are.
TEST(HostileTree, TargetReplacedByADirectoryBetweenRuns) {
  Install install;
  ASSERT_TRUE(install.ready());
  ASSERT_TRUE(install.write(L"conf", "old"));
  ASSERT_TRUE(install.write(L"_new_conf", "new"));
  const RunResult first = install.run();
  ASSERT_EQ(first.exit_code, 0u) << first.err;
  ASSERT_EQ(install.read(L"conf"), "new");

  ASSERT_TRUE(DeleteFileW(install.path(L"conf").c_str()));
  ASSERT_TRUE(install.write(L"conf\\inside.txt", "kept"));
  ASSERT_TRUE(install.write(L"_new_conf", "newer"));
  const RunResult second = install.run();
  ASSERT_FALSE(second.timed_out);
  EXPECT_EQ(second.exit_code, 1u) << second.out << second.err;
  EXPECT_NE(
      second.out.find(expand("Something failed when waiting for lock to release on {dir}\\conf: Os { code: ", install)),
      std::string::npos)
      << second.out;
  EXPECT_TRUE(harness::is_directory(install.path(L"conf")));
  EXPECT_EQ(install.read(L"conf\\inside.txt"), "kept");
  EXPECT_EQ(install.read(L"_new_conf"), "newer");
}

// A handle value that was valid once and is closed now, higher than any
// the updater opens itself, so that it cannot name one of the child's own.
HANDLE closed_handle_value() {
  std::vector<HANDLE> handles;
  for (int i = 0; i < 300; ++i) {
    handles.push_back(
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  const HANDLE value = handles.back();
  for (HANDLE h : handles) CloseHandle(h);
  return value;
}

// The standard handles: none at all, standard output or error closed, and
// standard output on a full disk (Linux /dev/full, where every write fails
// with ENOSPC, Windows error 112).
TEST(HostileTree, StandardHandlesMissingClosedOrFull) {
  struct Case {
    const char* name;
    bool detached;  // no handles and no console
    bool stdout_closed;
    bool stderr_closed;
    bool stdout_full;
    bool app_missing;
    DWORD status;
    std::string err;  // the start of standard error (a file), after expand()
  };
  const std::vector<Case> cases = {
      {"no standard handles", true, false, false, false, false, 0, ""},
      {"standard output closed", false, true, false, false, false, 0, ""},
      {"standard error closed, main application missing", false, false, true, false, true, 1, ""},
      {"standard output on a full disk", false, false, false, true, false, 101, "thread 'main' stopped at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stdout_full && !linux_shell::available()) continue;
    Install install;
    ASSERT_TRUE(install.ready());
    ASSERT_TRUE(install.write(L"a.bin", "old"));
    ASSERT_TRUE(install.write(L"lib\\_new_b.bin", "new"));
    ASSERT_TRUE(install.write(L"lib\\b.bin", "old"));
    ASSERT_TRUE(install.write(L"_new_a.bin", "new"));

    const harness::Handle nul = child::open_for_child(L"NUL", false);
    const harness::Handle full = child::open_for_child(L"Z:\\dev\\full", true);
    const std::wstring err_file = install.path(L"err.txt");
    const harness::Handle err = child::open_for_child(err_file, true);
    const HANDLE closed = closed_handle_value();
    child::StdHandles handles{nul.get(), nul.get(), err.get()};
    if (c.stdout_closed) handles.out = closed;
    if (c.stderr_closed) handles.err = closed;
    if (c.stdout_full) handles.out = full.get();
    if (c.detached) handles = {};
    const child::Process p = child::start(install.updater(), c.app_missing ? L"update.exe missing.exe" : kCommandLine,
                                          handles, c.detached ? DETACHED_PROCESS : 0);
    ASSERT_TRUE(p.started()) << p.start_error();
    const auto status = p.wait(milliseconds(60000));
    ASSERT_TRUE(status.has_value()) << "did not end";
    EXPECT_EQ(*status, c.status);
    const std::string err_text = harness::read_file(err_file).value_or("");
    if (c.stdout_full) {
      EXPECT_EQ(err_text.substr(0, c.err.size()), c.err) << err_text;
      // The system's text for 112 sits between these two.
      const std::size_t at = err_text.find("\nfailed printing to stdout: ");
      EXPECT_NE(at, std::string::npos) << err_text;
      EXPECT_NE(err_text.find(" (os error 112)\n", at), std::string::npos) << err_text;
      // The first line could not be written, so nothing was renamed.
      EXPECT_EQ(install.read(L"a.bin"), "old");
      EXPECT_EQ(install.read(L"lib\\b.bin"), "old");
    } else {
      if (!c.stderr_closed && !c.detached) {
        EXPECT_EQ(err_text, "");
      }
      const char* expected = c.app_missing ? "old" : "new";
      EXPECT_EQ(install.read(L"a.bin"), expected);
      EXPECT_EQ(install.read(L"lib\\b.bin"), expected);
    }
  }
}

}  // namespace
