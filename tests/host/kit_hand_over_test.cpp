// The staging kit on the in-memory Windows: discarding an abandoned
// attempt, handing over to the updater, and the command update-stage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/hand_over/hand_over.h"
#include "client/api/kit.h"
#include "client/platform/platform.h"
#include "client/command/stage_command.h"
#include "tests/host/fixture.h"
#include "update/command_line.h"

namespace {

using namespace win;

// Drives the staging kit on an in-memory Windows, from single functions up to the whole command. A
// tree is laid out under C:\App, then discard_staged, hand_over or run_stage_command runs on it,
// and the test reads back what the fake recorded: files, process requests, call log and standard
// streams. That state is shared by all the steps of a test, so a loop that checks output resets
// the streams in each round, and a check that nothing was started comes before the steps that do
// start something. The quoting test alone needs no fake world.
const char16_t* const kApp = u"C:\\App";

class KitDiscardTest : public FakeWorldTest {};

// The names differ in one respect each. The ending of _stage_ must be 16 hex digits and .tmp, in
// either case, so _STAGE_0123456789ABCDEF.TMP goes and _stage_short.tmp stays. The prefix _new_ is
// matched by case and only at the start of a name, so _NEW_kept.dll and x_new_kept.dll stay. A
// directory named _new_dir is neither deleted nor entered, which is why the file inside it
// survives, while the plain directories bin and bin\deep are searched.
TEST_F(KitDiscardTest, StagedAndTemporaryFilesGoAndNothingElse) {
  make_tree(kApp, {u"update.exe", u"mirn.exe", u"_new_mirn.exe", u"_stage_00000000000000ff.tmp", u"bin\\core.dll",
                   u"bin\\_new_core.dll", u"bin\\deep\\_STAGE_0123456789ABCDEF.TMP", u"bin\\_stage_short.tmp",
                   u"bin\\_NEW_kept.dll", u"bin\\x_new_kept.dll", u"_new_dir\\_new_inside.dll"});
  // A link is not entered, and its own entry is only deleted when it has a
  // staged name itself.
  make_tree(u"C:\\Outside", {u"_new_foreign.dll", u"foreign.dll"});
  fake::make_dir_link(u"C:\\App\\linked", u"C:\\Outside");
  // This link has a staged name, so the link itself goes and counts as one removal, while
  // foreign.dll behind it must still be there at the end.
  fake::make_file_link(u"C:\\App\\_new_link.dll", u"C:\\Outside\\foreign.dll");
  // A reparse point that is no link is a directory like any other.
  make_tree(kApp, {u"placeholder\\_new_cloud.dll"});
  fake::set_reparse_tag(u"C:\\App\\placeholder", fake::kAppExecLink);

  // Starts at a value the call cannot produce here, so a count that was left alone or added to
  // would show.
  DWORD removed = 99;
  ASSERT_EQ(kit::discard_staged(kApp, &removed), 0u);
  // Two files in the root, one in bin, one in bin\deep, the link _new_link.dll and the file under
  // placeholder make six.
  EXPECT_EQ(removed, 6u);
  EXPECT_EQ(read_tree(kApp),
            (fake::Tree{u"update.exe", u"mirn.exe", u"bin\\", u"bin\\core.dll", u"bin\\deep\\",
                        u"bin\\_stage_short.tmp", u"bin\\_NEW_kept.dll", u"bin\\x_new_kept.dll", u"_new_dir\\",
                        u"_new_dir\\_new_inside.dll", u"linked->C:\\Outside", u"placeholder\\"}));
  EXPECT_EQ(read_tree(u"C:\\Outside"), (fake::Tree{u"_new_foreign.dll", u"foreign.dll"}));
  // A second run finds nothing to delete and still succeeds, and the count may be left out by
  // passing null.
  EXPECT_EQ(kit::discard_staged(kApp, nullptr), 0u);
}

// Three folders with three fates: a is cleared, b holds a file that is open, c cannot be listed.
// The code returned is that of the open file, so the later trouble with c does not replace it, and
// the count covers only what was really deleted.
TEST_F(KitDiscardTest, GoesOnPastAFileItCannotDeleteAndReportsIt) {
  make_tree(kApp, {u"a\\_new_a.dll", u"b\\_new_b.dll", u"c\\_new_c.dll"});
  fake::hold_open(u"C:\\App\\b\\_new_b.dll");
  fake::deny_listing(u"C:\\App\\c");
  DWORD removed = 0;
  EXPECT_EQ(kit::discard_staged(kApp, &removed), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fake::exists(u"C:\\App\\a\\_new_a.dll"));
  EXPECT_TRUE(fake::exists(u"C:\\App\\b\\_new_b.dll"));
  // The count is still 1 from the call before, so the zero checked next shows that it is reset
  // even when the arguments are refused.
  EXPECT_EQ(kit::discard_staged(nullptr, &removed), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(kit::discard_staged(u"C:\\Nowhere", nullptr), ERROR_FILE_NOT_FOUND);
}

// Backslashes are literal unless a quote follows them, so quoting doubles only a run that ends at
// a quote and adds one more to escape a quote of the argument itself. Two backslashes before an
// inner quote thus become 2 * 2 + 1 = 5, and the single one at the end of "dir with space" becomes
// two, or it would swallow the closing quote.
TEST(QuoteArgumentTest, TheUpdaterSplitsItBackUnchanged) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"mirn.exe", u"mirn.exe"},
      {u"bin\\mirn.exe", u"bin\\mirn.exe"},
      {u"my app.exe", u"\"my app.exe\""},
      {u"", u"\"\""},
      {u"a\"b", u"\"a\\\"b\""},
      {u"dir with space\\", u"\"dir with space\\\\\""},
      {u"a\\\\\"b c", u"\"a\\\\\\\\\\\"b c\""},
      {u"tab\there", u"\"tab\there\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_argument(argument), quoted) << fake::utf8(argument);
    // The quoted program path takes the first place, as in a real command line, so the argument is
    // element 1. Exactly two elements must come back, which also catches an empty argument that
    // vanishes or a space that splits one.
    const std::u16string line = u"\"C:\\App\\update.exe\" " + quote_argument(argument);
    const auto split = split_command_line(line.c_str(), u"C:\\App\\update.exe");
    ASSERT_EQ(split.size(), 2u) << fake::utf8(line);
    EXPECT_EQ(split[1], argument) << fake::utf8(line);
  }
}

class KitHandOverTest : public FakeWindowsTest {
 protected:
  // The tree is made after the base setup, so nothing the base does can undo it. A test that adds
  // its own files can rely on update.exe being there, without which hand_over refuses.
  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(kApp, {u"update.exe", u"mirn.exe", u"data\\settings.ini"});
  }
};

// Without a log the updater has no handle to inherit, so inheritance as a whole must be off. The
// open handle on settings.ini is the bait: it is shared for reading only, and a copy living on in
// the updater would keep that file from being replaced.
TEST_F(KitHandOverTest, TheUpdaterGetsItsArgumentDirectoryAndNothingOfOurs) {
  // An inheritable handle of ours to a file the updater will wait for.
  UniqueFile settings(CreateFileW(u"C:\\App\\data\\settings.ini", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
  UniqueHandle inheritable;
  // CreateFileW is given nothing that asks for inheritance, so the duplicate made with TRUE is the
  // one a child could receive.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), settings.get(), GetCurrentProcess(), inheritable.put(), 0, TRUE,
                              DUPLICATE_SAME_ACCESS));
  struct Case {
    std::u16string app;
    std::u16string command_line;
  };
  // An empty app name means that no argument is passed at all. This differs from quote_argument,
  // which turns an empty text into a pair of quotes, so hand_over has to treat the case on its
  // own.
  const std::vector<Case> cases = {
      {u"mirn.exe", u"\"C:\\App\\update.exe\" mirn.exe"},
      {u"my app.exe", u"\"C:\\App\\update.exe\" \"my app.exe\""},
      {u"", u"\"C:\\App\\update.exe\""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(kit::hand_over(kApp, c.app.c_str(), nullptr), 0u);
    const fake::ProcessRequest& r = fake::processes().back();
    EXPECT_EQ(r.application, u"C:\\App\\update.exe");
    EXPECT_EQ(r.command_line, c.command_line);
    EXPECT_EQ(r.current_directory, kApp);
    // The flags are compared as a whole: without a log there is no extended startup information
    // either.
    EXPECT_EQ(r.creation_flags, CREATE_NO_WINDOW);
    EXPECT_FALSE(r.inherit_handles);
    EXPECT_EQ(r.startup_flags, STARTF_USESTDHANDLES);
    EXPECT_EQ(r.std_targets[0], "null");
    EXPECT_EQ(r.std_targets[1], "null");
    EXPECT_EQ(r.std_targets[2], "null");
  }
}

// A log has to be inherited, and switching inheritance on would pass every inheritable handle of
// the process. The explicit handle list narrows this to the log, so the bait on settings.ini must
// not appear in it.
TEST_F(KitHandOverTest, WithALogItsOnlyInheritedHandleIsTheLogForOutputAndError) {
  fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
  UniqueFile settings(CreateFileW(u"C:\\App\\data\\settings.ini", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
  UniqueHandle inheritable;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), settings.get(), GetCurrentProcess(), inheritable.put(), 0, TRUE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_EQ(kit::hand_over(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), 0u);
  const fake::ProcessRequest& r = fake::processes().back();
  const std::string log = "file C:\\Logs\\update.log (duplicate) (inheritable)";
  EXPECT_TRUE(r.inherit_handles);
  EXPECT_EQ(r.creation_flags, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT);
  // Windows expects the size of the extended structure whenever EXTENDED_STARTUPINFO_PRESENT is
  // set, not that of the plain one inside it.
  EXPECT_EQ(r.startup_cb, sizeof(STARTUPINFOEXW));
  // Stops the test here if there is no list, since the next line dereferences it.
  ASSERT_TRUE(r.handle_list);
  EXPECT_EQ(*r.handle_list, std::vector<std::string>{log});
  EXPECT_EQ(r.std_targets[0], "null");
  EXPECT_EQ(r.std_targets[1], log);
  EXPECT_EQ(r.std_targets[2], log);
  // Opened for appending only, shared for reading while it is written, and
  // as it is: a link is not followed.
  std::string text = fake::log_text();
  EXPECT_NE(text.find("CreateFileW C:\\Logs\\update.log access=0x4 share=0x7 disposition=3 flags=0x200000"),
            std::string::npos)
      << text;
  // Handing over leaves the earlier text alone, so the log of a previous run is not lost.
  EXPECT_EQ(fake::content(u"C:\\Logs\\update.log"), "earlier run\n");

  // A missing log is created as a new file.
  fake::clear_log();
  // The log was cleared just before, so the text searched below holds only the calls of this
  // hand-over. Access and sharing are the same as for an existing log; the disposition and the
  // flags differ.
  ASSERT_EQ(kit::hand_over(kApp, u"mirn.exe", u"C:\\Logs\\new.log"), 0u);
  EXPECT_EQ(fake::content(u"C:\\Logs\\new.log"), "");
  text = fake::log_text();
  EXPECT_NE(text.find("CreateFileW C:\\Logs\\new.log access=0x4 share=0x7 disposition=1 flags=0x200080"),
            std::string::npos)
      << text;
}

// The updater writes its lines through the log's handle that the
// hand-over gives it while another writer (as the watcher does: its own
// handle for appending only, one write per line) adds its own. Each write
// through a handle for appending only lands at the end in one piece, so no
// line tears another, in whatever order the writes come. (Wine 8 tears such
// appends of two processes: the real programs' test there cannot see it.)
TEST_F(KitHandOverTest, TheUpdatersLinesAndAnotherWritersInTheLogStayWholeInTheOrderWritten) {
  fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
  std::string expected = "earlier run\n";
  fake::on_process_start([&expected](const fake::ProcessRequest& r) {
    UniqueFile other(CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0));
    ASSERT_TRUE(other.valid());
    const auto write = [&expected](HANDLE to, const std::string& line) {
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(to, line.data(), static_cast<DWORD>(line.size()), &written));
      ASSERT_EQ(written, line.size());
      expected += line;
    };
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      write(r.std_handles[1], "Replacing C:\\App\\_new_" + n + ".dat with C:\\App\\" + n + ".dat\n");
      write(other.get(), "another writer's line " + n + "\n");
      write(other.get(), "another writer's line " + n + "b\n");
      write(r.std_handles[2], "the updater's error " + n + "\n");
    }
  });
  ASSERT_EQ(kit::hand_over(kApp, u"mirn.exe", u"C:\\Logs\\update.log"), 0u);
  fake::on_process_start({});
  EXPECT_EQ(fake::content(u"C:\\Logs\\update.log"), expected);
}

TEST_F(KitHandOverTest, FailuresStartNothing) {
  fake::make_dir(u"C:\\Empty");
  // Here update.exe is a directory, so a check for the mere existence of the name would not be
  // enough.
  fake::make_dir(u"C:\\Odd\\update.exe");
  EXPECT_EQ(kit::hand_over(u"C:\\Empty", u"mirn.exe", nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kit::hand_over(u"C:\\Odd", u"mirn.exe", nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kit::hand_over(kApp, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::hand_over(kApp, u"mirn\xD800.exe", nullptr), ERROR_NO_UNICODE_TRANSLATION);
  // An empty log name is an error, unlike null, which means no log.
  EXPECT_EQ(kit::hand_over(kApp, u"mirn.exe", u""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::hand_over(kApp, u"mirn.exe", u"C:\\NoSuchDir\\update.log"), ERROR_PATH_NOT_FOUND);
  // Has to stand before the injected failures, because it speaks for the refusals above: each of
  // them came before any process was requested.
  EXPECT_TRUE(fake::processes().empty());
  fake::fail("CreateProcessW", ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(kit::hand_over(kApp, u"mirn.exe", u"C:\\update.log"), ERROR_FILENAME_EXCED_RANGE);
  // Both injected failures use a log, as the handle list is only built for one. Whichever call
  // fails, its own code is what hand_over returns.
  fake::fail("UpdateProcThreadAttribute", ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::hand_over(kApp, u"mirn.exe", u"C:\\update.log"), ERROR_INVALID_PARAMETER);
}

class StageCommandTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    // The part after the equals sign is the content of the file, so a later look at the tree also
    // shows whether mirn.exe was changed.
    make_tree(kApp, {u"update.exe", u"mirn.exe=app 1"});
    fake::make_file(u"D:\\new\\mirn.exe", "app 2");
  }
};

TEST_F(StageCommandTest, WrongCommandLinesGiveTheUsageAndStatus2) {
  using Args = std::vector<std::u16string>;
  // The hash is wrong in two ways, once too short and once of the right length of 64 but with a
  // letter that is no hex digit. An option of another subcommand is refused like an unknown one.
  const std::vector<Args> wrong = {
      {},
      {u"stage"},
      {u"stage", kApp, u"mirn.exe"},
      {u"stage", kApp, u"mirn.exe", u"D:\\new\\mirn.exe", u"--sha256"},
      {u"stage", kApp, u"mirn.exe", u"D:\\new\\mirn.exe", u"--sha256", u"abc"},
      {u"stage", kApp, u"mirn.exe", u"D:\\new\\mirn.exe", u"--sha256", std::u16string(64, u'g')},
      {u"stage", kApp, u"mirn.exe", u"D:\\new\\mirn.exe", u"--log", u"x"},
      {u"discard"},
      {u"discard", kApp, u"extra"},
      {u"hand-over", kApp},
      {u"hand-over", kApp, u"mirn.exe", u"--log"},
      {u"hand-over", kApp, u"mirn.exe", u"--sha256", u"x"},
      {u"unstage", kApp},
  };
  for (const Args& args : wrong) {
    // The streams keep what was written, so without a reset the text of the first round would
    // satisfy the check in all later ones.
    reset_streams();
    fake::set_stream(fake::Std::Err, {});
    EXPECT_EQ(run_stage_command(args), 2);
    EXPECT_TRUE(fake::stderr_text().starts_with("usage: update-stage stage INSTALL_DIR TARGET SOURCE [--sha256 HEX]\n"))
        << fake::stderr_text();
  }
  // The two files of the setup are still the only entries, so not even the well-formed start of a
  // wrong command line was acted upon.
  EXPECT_EQ(fake::list(kApp).size(), 2u);
}

// The whole usage text, and every subcommand's wrong forms: a count of
// arguments off by one, an option of another subcommand, one given twice or
// without its value, a spelling in other case. None does anything.
TEST_F(StageCommandTest, EverySubcommandRefusesItsWrongFormsWithTheWholeUsage) {
  const std::string usage =
      "usage: update-stage stage INSTALL_DIR TARGET SOURCE [--sha256 HEX]\n"
      "       update-stage stage INSTALL_DIR TARGET SOURCE [--sha256 HEX] --new\n"
      "       update-stage stage-removal INSTALL_DIR TARGET\n"
      "       update-stage stage-updater INSTALL_DIR SOURCE [--sha256 HEX]\n"
      "       update-stage discard INSTALL_DIR\n"
      "       update-stage hand-over INSTALL_DIR APP [--log FILE [--watch [--give-up-after SECONDS|none] [--window "
      "TITLE]]]\n"
      "       update-stage prepare INSTALL_DIR APP --log FILE [--give-up-after SECONDS|none] [--window TITLE]\n"
      "       update-stage cancel-prepared INSTALL_DIR\n"
      "       update-stage recover INSTALL_DIR APP --log FILE\n"
      "       update-stage outcome INSTALL_DIR [--take]\n"
      "       update-stage check INSTALL_DIR APP\n"
      "       update-stage keygen PRIVATE_FILE PUBLIC_FILE\n"
      "       update-stage publish BUILD_DIR FEED_DIR --version VERSION --key PRIVATE_FILE [--channel NAME]\n"
      "       update-stage fetch INSTALL_DIR FEED_URL --key PUBLIC_KEY [--channel NAME] [--allow-downgrade]\n";
  const std::u16string hex(64, u'a');
  const std::u16string log = u"C:\\update.log";
  const std::u16string source = u"D:\\new\\mirn.exe";
  using Args = std::vector<std::u16string>;
  const std::vector<Args> wrong = {
      {u"STAGE", kApp, u"mirn.exe", source},
      {u"--sha256", hex, u"stage", kApp, u"mirn.exe", source},
      {u"stage", kApp, u"mirn.exe", source, u"--SHA256", hex},
      {u"stage", kApp, u"mirn.exe", source, u"extra"},
      {u"stage", kApp, u"mirn.exe", u"-", u"--new"},
      {u"stage", kApp, u"mirn.exe", u"-", u"--sha256", hex, u"--new"},
      {u"stage", kApp, u"mirn.exe", source, u"--new", u"--log", log},
      {u"stage-removal", kApp, u"mirn.exe", u"--new"},
      {u"stage-updater", kApp},
      {u"stage-updater", kApp, source, u"extra"},
      {u"stage-updater", kApp, source, u"--new"},
      {u"stage-updater", kApp, source, u"--sha256", hex, u"--sha256", hex},
      {u"discard"},
      {u"discard", kApp, u"--log", log},
      {u"hand-over", kApp, u"mirn.exe", u"extra"},
      {u"hand-over", kApp, u"mirn.exe", u"--watch", u"--log", log, u"--after", u"5"},
      {u"hand-over", kApp, u"mirn.exe", u"--watch", u"--log", log, u"--window"},
      {u"prepare", kApp, u"mirn.exe"},
      {u"prepare", kApp, u"mirn.exe", u"--log", log, u"--watch"},
      {u"prepare", kApp, u"mirn.exe", u"--log", log, u"--give-up-after", u"-1"},
      {u"prepare", kApp, u"mirn.exe", u"--log", log, u"--prepared", u"1,2,3,4,5,6,7,8,0"},
      {u"cancel-prepared"},
      {u"cancel-prepared", kApp, u"--log", log},
      {u"recover", kApp},
      {u"recover", kApp, u"mirn.exe", log},
      {u"recover", kApp, u"mirn.exe", u"--log"},
      {u"recover", kApp, u"mirn.exe", u"--log", log, u"--log", log},
      {u"recover", kApp, u"mirn.exe", u"--log", log, u"extra"},
      {u"recover", kApp, u"mirn.exe", u"--log", log, u"--watch"},
      {u"recover", kApp, u"mirn.exe", u"--window", u"Mirn", u"--log", log},
      {u"outcome"},
      {u"outcome", kApp, u"extra"},
      {u"check", kApp, u"mirn.exe", u"extra"},
      {u"check", kApp, u"mirn.exe", u"--log", log},
      {u"keygen", u"C:\\key.pem"},
      {u"keygen", u"C:\\key.pem", u"C:\\key.pub", u"extra"},
      {u"publish", kApp, u"C:\\feed", u"--version", u"2.0"},
      {u"publish", kApp, u"C:\\feed", u"--key", u"C:\\key.pem"},
      {u"publish", kApp, u"C:\\feed", u"--version", u"2.0", u"--key"},
      {u"publish", kApp, u"--version", u"2.0", u"--key", u"C:\\key.pem"},
      {u"watch", kApp, u"mirn.exe", u"--log", log},
      {u"watch", kApp, u"mirn.exe", u"--watch"},
      {u"watch", kApp, u"mirn.exe", u"--after", u"-1"},
      {u"watch", kApp, u"mirn.exe", u"--after", u"18446744073709551616"},
      {u"watch", kApp, u"mirn.exe", u"--give-up-after", u"5", u"--give-up-after", u"5"},
      {u"watch", kApp, u"mirn.exe", u"--prepared", u"1,2,3,4,5,6,7,8"},
      {u"watch", kApp, u"mirn.exe", u"--prepared", u"1,2,3,0,5,6,7,8,9"},
      {u"watch", kApp, u"mirn.exe", u"--prepared", u"1,2,3,4,5,6,7,8,9", u"--after", u"5"},
  };
  for (const Args& args : wrong) {
    reset_streams();
    fake::set_stream(fake::Std::Err, {});
    EXPECT_EQ(run_stage_command(args), 2) << fake::utf8(args.front());
    EXPECT_EQ(fake::stderr_text(), usage) << fake::utf8(args.front());
    EXPECT_EQ(fake::stdout_text(), "");
  }
  EXPECT_EQ(read_tree(kApp), (fake::Tree{u"update.exe", u"mirn.exe=app 1"}));
  EXPECT_TRUE(fake::processes().empty());

  // The watcher's options in any order reach the watcher, which refuses a
  // standard output that is no file on disk.
  for (const Args& args : {Args{u"watch", kApp, u"mirn.exe"},
                           Args{u"watch", kApp, u"mirn.exe", u"--give-up-after", u"5", u"--after", u"7"},
                           Args{u"watch", kApp, u"mirn.exe", u"--after", u"7", u"--give-up-after", u"4294967295"}}) {
    reset_streams();
    fake::set_stream(fake::Std::Err, {});
    EXPECT_EQ(run_stage_command(args), static_cast<int>(ERROR_INVALID_HANDLE)) << fake::stderr_text();
    EXPECT_EQ(fake::stderr_text(), "");
  }
}

TEST_F(StageCommandTest, EachCommandSucceedsSilentlyOrNamesItsFailureInOneLine) {
  std::u16string hex;
  // Takes the high digit in lower case and the low one in upper case, so a byte 0xAB gives "aB"
  // and the option must accept both. The byte has to be unsigned, or the shift of one from 0x80 up
  // would give a negative index.
  for (const unsigned char c : fake::sha256("app 2")) {
    hex += u"0123456789abcdef"[c >> 4];
    hex += u"0123456789ABCDEF"[c & 15];
  }
  EXPECT_EQ(run_stage_command({u"stage", kApp, u"mirn.exe", u"D:\\new\\mirn.exe", u"--sha256", hex}), 0);
  EXPECT_EQ(fake::content(u"C:\\App\\_new_mirn.exe"), "app 2");
  EXPECT_EQ(run_stage_command({u"discard", kApp}), 0);
  EXPECT_FALSE(fake::exists(u"C:\\App\\_new_mirn.exe"));
  EXPECT_EQ(run_stage_command({u"hand-over", kApp, u"mirn.exe", u"--log", u"C:\\update.log"}), 0);
  EXPECT_EQ(fake::processes().size(), 1u);
  EXPECT_EQ(fake::stderr_text(), "");

  // The source exists, but core.dll is not in the install directory, so staging it without --new
  // fails. Status 1 marks a command that was understood and failed, as opposed to 2 for a wrong
  // command line.
  EXPECT_EQ(run_stage_command({u"stage", kApp, u"core.dll", u"D:\\new\\mirn.exe"}), 1);
  EXPECT_EQ(fake::stderr_text(),
            "update-stage: cannot stage core.dll from D:\\new\\mirn.exe: The system cannot find the file specified. "
            "(os error 2)\n");
}

}  // namespace
