// The updater's lines as the watcher reads them: the real updater's run over
// a staged tree, its standard streams fed line by line to the watcher's
// readers (replacing_of, note_updater_line), so that a change of the
// format on either side fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/updater_lines.h"
#include "core/text.h"
#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

constexpr char16_t kLone = 0xD800;  // an unpaired surrogate

// The complete lines of a stream's text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "a line without its end: " << text.substr(start);
  return lines;
}

// What the watcher's report says after the updater's lines (standard output
// first, then standard error, as a log that holds both would give them when
// the run ends in one of them).
UpdaterReport report_of(const RunResult& r) {
  UpdaterReport report;
  for (const std::string& line : lines_of(r.out)) note_updater_line(report, line);
  for (const std::string& line : lines_of(r.err)) note_updater_line(report, line);
  return report;
}

std::u16string utf16(std::string_view text) { return to_utf16(text); }

class UpdaterLinesTest : public FakeWindowsTest {
 protected:
  // A fresh world for the next row of a table, after the fixture's checks.
  void restart() {
    TearDown();
    SetUp();
  }

  // The install directory `dir` with update.exe, mirn.exe and each target
  // (relative) staged beside its old version; the updater started as the
  // hand-over starts it.
  static void install(const std::u16string& dir, const std::vector<std::u16string>& targets) {
    fake::Tree tree{u"update.exe=MZ updater", u"mirn.exe=MZ app"};
    for (const std::u16string& target : targets) {
      const std::size_t name_at = target.find_last_of(u'\\') + 1;  // npos + 1 is 0
      tree.push_back(target + u"=old");
      tree.push_back(target.substr(0, name_at) + u"_new_" + target.substr(name_at) + u"=new");
    }
    make_tree(dir, tree);
    fake::set_module_file_name(dir + u"\\update.exe");
    fake::set_command_line(u"\"" + dir + u"\\update.exe\" mirn.exe");
  }
};

TEST_F(UpdaterLinesTest, EveryReplacingLineOfTheUpdaterNamesItsTarget) {
  struct Case {
    const char* what;
    std::u16string dir;
    std::vector<std::u16string> targets;
  };
  const std::vector<Case> cases = {
      {"plain names", u"C:\\App", {u"a.dll", u"b.txt"}},
      {"spaces", u"C:\\Program Files\\My App", {u"my file.dll", u" leading space.txt", u"two  spaces.ini"}},
      {"\" with \" in names and directories",
       u"C:\\Apps with space",
       {u"a with b.dll", u" with x", u"x with _new_y.dll", u"with\\with with.dll", u"d with e\\f with g\\h with i"}},
      {"names that look like the line",
       u"C:\\App",
       {u"Replacing x with y.dll", u"a _new_ with _new_\\z.txt", u"with _new_ with", u"a_new_b.dll"}},
      {"non-ASCII names",
       u"C:\\Anwendung \u00fcber",
       {u"\u00e9t\u00e9.dll", u"\u65e5\u672c\u8a9e\\\u30d5\u30a1\u30a4\u30eb.txt", u"emoji \U0001F600.png",
        u"\u0645\u0644\u0641 with \u0627\u0633\u0645.dat"}},
      {"nested directories",
       u"C:\\App",
       {u"bin\\core.dll", u"data\\deep\\er\\and deeper\\settings.ini", u"data\\deep\\top.ini",
        u"z\\y\\x\\w\\v\\u.bin"}},
      // The display form of a directory that holds an unpaired surrogate has
      // U+FFFD in its place in both paths of the line: the line still names
      // its target, in that form.
      {"an unpaired surrogate in a directory", u"C:\\App", {std::u16string(u"odd") + kLone + u"\\a.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install(c.dir, c.targets);
    const RunResult r = run();
    ASSERT_EQ(r.status, 0u) << r.out << r.err;

    std::vector<std::u16string> read_back;
    for (const std::string& line : lines_of(r.out)) {
      const auto replacing = replacing_of(line);
      ASSERT_TRUE(replacing.has_value()) << "not recognised: " << line;
      read_back.push_back(utf16(std::string(replacing->target)));
    }
    std::vector<std::u16string> expected;
    for (const std::u16string& target : c.targets) expected.push_back(utf16(to_utf8_lossy(c.dir + u"\\" + target)));
    std::vector<std::u16string> sorted_back = read_back;
    std::sort(sorted_back.begin(), sorted_back.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_back, expected) << r.out;

    // The files that the lines named are the ones replaced.
    for (const std::u16string& target : c.targets) {
      EXPECT_EQ(fake::content(c.dir + u"\\" + target), "new") << to_utf8_lossy(target);
    }
    // The report names the last target, with no error.
    const UpdaterReport report = report_of(r);
    ASSERT_FALSE(read_back.empty());
    EXPECT_EQ(report.path, read_back.back());
    EXPECT_EQ(report.code, 0u);
    restart();
  }
}

// The lines of a run that stops: the watcher's report names the file and
// the code the updater's last lines name.
TEST_F(UpdaterLinesTest, TheLinesOfAStoppedRunNameTheFileAndTheCode) {
  struct Case {
    const char* what;
    std::u16string dir;
    std::u16string held;  // a target whose release wait fails with `code`
    DWORD code;
  };
  const std::vector<Case> cases = {
      {"plain", u"C:\\App", u"a.dll", ERROR_ACCESS_DENIED},
      {"\" with \" and spaces", u"C:\\A with b", u"c with d\\e with f.dll", ERROR_ACCESS_DENIED},
      {"non-ASCII", u"C:\\\u00c4pp", u"\u00e9\\\u65e5 \U0001F600.dll", ERROR_INVALID_HANDLE},
      {"a name with a colon's look-alike", u"C:\\App", u"Os { code 5 }.dll", ERROR_LOCK_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install(c.dir, {u"first.dll", c.held});
    const std::u16string held = c.dir + u"\\" + c.held;
    // Only the release wait opens a target for writing.
    fake::fail("CreateFileW", c.code).on(held).always();
    const RunResult r = run();
    EXPECT_EQ(r.status, 1u) << r.out << r.err;
    const UpdaterReport report = report_of(r);
    EXPECT_EQ(report.path, held) << r.out;
    EXPECT_EQ(report.code, c.code) << r.out;
    restart();
  }

  // A main application that is not there: its path, as the run wrote it.
  for (const std::u16string app : {u"gone.exe", u"sub dir\\gone with it \u00e9.exe"}) {
    install(u"C:\\App with x", {u"a.dll"});
    const RunResult r = run(u"\"C:\\App with x\\update.exe\" \"" + app + u"\"");
    EXPECT_EQ(r.status, 1u) << r.out << r.err;
    const UpdaterReport report = report_of(r);
    EXPECT_EQ(report.path, u"C:\\App with x\\" + app) << r.err;
    EXPECT_EQ(report.code, 0u);
    EXPECT_EQ(fake::content(u"C:\\App with x\\a.dll"), "old");
    restart();
  }
}

}  // namespace
