// The staging kit on the in-memory Windows: staging a file (begin, write,
// commit, abort), the checks of a target, and staging from a file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/api/kit.h"
#include "client/platform/platform.h"
#include "client/store/install_lock.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

// Drives the kit's staging calls against an in-memory Windows and reads the outcome from its
// files, its call log and its injected faults. A fixture builds a fresh install tree. A test then
// begins a stage, writes pieces through the returned handle and ends it by a commit or an abort,
// after which the handle is not used again. Bytes go to a _stage_ temporary file beside the
// target, and a good commit renames that to _new_ plus the target's name. Codes are Win32 errors
// with 0 for success, and many tests compare whole trees so that leftovers show up.
const char16_t* const kApp = u"C:\\App";

// The kit takes a digest as raw bytes through an unsigned char pointer, so the string that
// fake::sha256 returns is copied byte for byte, not turned into hex.
std::vector<unsigned char> digest_of(std::string_view content) {
  const std::string d = fake::sha256(content);
  return std::vector<unsigned char>(d.begin(), d.end());
}

class KitStageTest : public FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    // An entry "name=content" makes a file and a trailing backslash makes a directory, so data
    // starts empty. Tests that compare trees or listings depend on these entries and their order.
    make_tree(kApp, {u"update.exe=updater", u"mirn.exe=app 1", u"bin\\core.dll=old core", u"data\\"});
  }

  // Stages `content` as `target` in one write; the commit's code.
  static DWORD stage(const char16_t* target, std::string_view content, const unsigned char* expected = nullptr) {
    update_stage* s = nullptr;
    // A begin that fails gives no handle, so there is nothing to abort.
    if (const DWORD code = kit::stage_begin(kApp, target, &s)) return code;
    if (const DWORD code = kit::stage_write(s, content.data(), content.size())) {
      // The stage is still open after a failed write. Without the abort its temporary file would
      // remain and spoil later tree comparisons.
      kit::stage_abort(s);
      return code;
    }
    // Commit ends the stage whether it succeeds or fails, so no abort may follow it.
    return kit::stage_commit(s, expected);
  }
};

TEST_F(KitStageTest, ACommitGivesTheWholeFileItsStagedNameInOneRename) {
  update_stage* s = nullptr;
  ASSERT_EQ(kit::stage_begin(kApp, u"bin\\core.dll", &s), 0u);
  ASSERT_NE(s, nullptr);
  // While it is written the file has a name the updater leaves alone.
  const std::vector<std::u16string> during = fake::list(u"C:\\App\\bin");
  ASSERT_EQ(during.size(), 2u);
  EXPECT_TRUE(during[1].starts_with(u"_stage_") && during[1].ends_with(u".tmp")) << fake::utf8(during[1]);
  const std::u16string temporary = u"C:\\App\\bin\\" + during[1];
  ASSERT_EQ(kit::stage_write(s, "new ", 4), 0u);
  ASSERT_EQ(kit::stage_write(s, nullptr, 0), 0u);
  ASSERT_EQ(kit::stage_write(s, "core", 4), 0u);
  EXPECT_EQ(fake::content(temporary), "new core");

  fake::clear_log();
  const auto expected = digest_of("new core");
  ASSERT_EQ(kit::stage_commit(s, expected.data()), 0u);
  EXPECT_EQ(read_tree(kApp), (fake::Tree{u"update.exe=updater", u"mirn.exe=app 1", u"bin\\", u"bin\\core.dll=old core",
                                         u"bin\\_new_core.dll=new core", u"data\\"}));
  // Flushed, closed, and only then renamed, with write-through.
  std::vector<std::string> order;
  for (const fake::Call& c : fake::log()) {
    // The stage's own file, not the look at whether a watched update runs.
    const bool stage_file = c.subject.find(u"_stage_") != std::u16string::npos;
    if (c.name == "FlushFileBuffers" || (c.name == "CloseHandle" && stage_file) || c.name == "MoveFileExW") {
      order.push_back(c.name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"FlushFileBuffers", "CloseHandle", "MoveFileExW"}));
  EXPECT_EQ(fake::count("MoveFileExW"), 1u);
  EXPECT_NE(fake::log_text().find("flags=0x9"), std::string::npos) << fake::log_text();
}

TEST_F(KitStageTest, AnOlderStagedFileIsReplacedOnlyByAWholeMatchingOne) {
  ASSERT_EQ(stage(u"mirn.exe", "app 2"), 0u);
  EXPECT_EQ(fake::content(u"C:\\App\\_new_mirn.exe"), "app 2");
  ASSERT_EQ(stage(u"mirn.exe", "app 3"), 0u);
  EXPECT_EQ(fake::content(u"C:\\App\\_new_mirn.exe"), "app 3");

  // A mismatch stages nothing and keeps what was staged before.
  const auto expected = digest_of("app 4");
  // The digest belongs to "app 4" but the content is longer, so the commit finds the mismatch
  // before its rename and "app 3" survives.
  EXPECT_EQ(stage(u"mirn.exe", "app 4 but torn", expected.data()), ERROR_INVALID_DATA);
  EXPECT_EQ(read_tree(kApp), (fake::Tree{u"update.exe=updater", u"mirn.exe=app 1", u"bin\\", u"bin\\core.dll=old core",
                                         u"data\\", u"_new_mirn.exe=app 3"}));
}

// Every refused target, with the install directory left as it was.
TEST_F(KitStageTest, TargetsTheUpdaterCouldNotInstallAreRefused) {
  // These files exist so that the codes below come from the intended check. _new_old.dll is
  // refused for its prefix although it is there, and note.txt stands where a directory is needed.
  make_tree(kApp, {u"note.txt", u"_new_dir\\x.dll", u"_new_old.dll"});
  // A link out of the install directory. A stage that followed it would write into C:\Elsewhere.
  fake::make_dir_link(u"C:\\App\\linked", u"C:\\Elsewhere");
  fake::make_file(u"C:\\Elsewhere\\x.dll", "outside");
  // 251 characters fit in a file name by themselves, but the staged name adds the five of "_new_":
  // 251 + 5 = 256, one over the limit of 255. No such file exists, so the length has to be checked
  // before the target is looked for.
  const std::u16string long_name(251, u'a');
  // 4 + 32767 characters exceed the longest path that Windows takes, whatever the directory in
  // front.
  const std::u16string too_long = u"bin\\" + std::u16string(32767, u'b');
  // A high surrogate followed by a full stop forms no UTF-16 pair, so the name has no valid
  // conversion.
  const std::u16string lone_surrogate = u"bin\\core\xD800.dll";
  struct Case {
    std::u16string target;
    DWORD code;
  };
  // Many of these names are not in the tree and would give ERROR_FILE_NOT_FOUND if they were
  // looked up. Their own codes show that the form of the path and its names is judged first.
  // update.exe does exist and is refused in either letter case.
  const std::vector<Case> cases = {
      {u"", ERROR_INVALID_PARAMETER},
      {u"C:\\App\\mirn.exe", ERROR_BAD_PATHNAME},
      {u"\\App\\mirn.exe", ERROR_BAD_PATHNAME},
      {u"/mirn.exe", ERROR_BAD_PATHNAME},
      {u"C:mirn.exe", ERROR_BAD_PATHNAME},
      {u"\\\\server\\share\\x", ERROR_BAD_PATHNAME},
      {u"\\\\?\\C:\\App\\mirn.exe", ERROR_BAD_PATHNAME},
      {u"bin\\..\\mirn.exe", ERROR_BAD_PATHNAME},
      {u"..\\App\\mirn.exe", ERROR_BAD_PATHNAME},
      {u".\\mirn.exe", ERROR_BAD_PATHNAME},
      {u"bin\\\\core.dll", ERROR_BAD_PATHNAME},
      {u"bin\\", ERROR_BAD_PATHNAME},
      {u"mirn.exe:stream", ERROR_INVALID_NAME},
      {u"core?.dll", ERROR_INVALID_NAME},
      {u"bin\\core.dll.", ERROR_INVALID_NAME},
      {u"bin\\core.dll ", ERROR_INVALID_NAME},
      {u"bin\\core\x01.dll", ERROR_INVALID_NAME},
      {u"_new_old.dll", ERROR_INVALID_NAME},
      {u"_new_dir\\x.dll", ERROR_INVALID_NAME},
      {long_name, ERROR_FILENAME_EXCED_RANGE},
      {too_long, ERROR_FILENAME_EXCED_RANGE},
      {lone_surrogate, ERROR_NO_UNICODE_TRANSLATION},
      {u"missing.dll", ERROR_FILE_NOT_FOUND},
      {u"nodir\\x.dll", ERROR_PATH_NOT_FOUND},
      {u"note.txt\\x.dll", ERROR_PATH_NOT_FOUND},
      {u"bin", ERROR_DIRECTORY_NOT_SUPPORTED},
      {u"linked\\x.dll", ERROR_REPARSE_POINT_ENCOUNTERED},
      {u"update.exe", ERROR_BUSY},
      {u"UPDATE.EXE", ERROR_BUSY},
      // Device names, which Windows opens instead of a file: in any case,
      // with any extension, with spaces before it, in any piece.
      {u"NUL", ERROR_INVALID_NAME},
      {u"con", ERROR_INVALID_NAME},
      {u"Prn", ERROR_INVALID_NAME},
      {u"aux", ERROR_INVALID_NAME},
      {u"COM0", ERROR_INVALID_NAME},
      {u"com1", ERROR_INVALID_NAME},
      {u"COM9.log", ERROR_INVALID_NAME},
      {u"LPT0", ERROR_INVALID_NAME},
      {u"lpt9", ERROR_INVALID_NAME},
      {u"COM\u00B9", ERROR_INVALID_NAME},
      {u"com\u00B2.txt", ERROR_INVALID_NAME},
      {u"LPT\u00B3", ERROR_INVALID_NAME},
      {u"nul.txt", ERROR_INVALID_NAME},
      {u"AUX.ini", ERROR_INVALID_NAME},
      {u"con.tar.gz", ERROR_INVALID_NAME},
      {u"nul .txt", ERROR_INVALID_NAME},
      {u"CON   .dll", ERROR_INVALID_NAME},
      {u"bin\\NUL", ERROR_INVALID_NAME},
      {u"bin\\aux.dll", ERROR_INVALID_NAME},
      {u"prn\\x.dll", ERROR_INVALID_NAME},
      {u"LPT1\\x.dll", ERROR_INVALID_NAME},
  };
  const fake::Tree before = read_tree(kApp);
  for (const Case& c : cases) {
    // Cut to 40 characters because too_long would fill the trace with over 32000.
    SCOPED_TRACE(fake::utf8(c.target.substr(0, 40)));
    // A marker that is not null and is never dereferenced. The null found afterwards proves that a
    // refused begin overwrites the caller's handle.
    update_stage* s = reinterpret_cast<update_stage*>(1);
    EXPECT_EQ(kit::stage_begin(kApp, c.target.c_str(), &s), c.code);
    EXPECT_EQ(s, nullptr);
    // Compared inside the loop, so a leftover is reported under the target that caused it.
    EXPECT_EQ(read_tree(kApp), before);
  }
  // The link's destination is checked separately: a single entry means that neither a temporary
  // nor a staged file was made through the link.
  EXPECT_EQ(fake::content(u"C:\\Elsewhere\\x.dll"), "outside");
  EXPECT_EQ(fake::list(u"C:\\Elsewhere").size(), 1u);
}

// Names that only look like devices are files like any other.
TEST_F(KitStageTest, NamesThatOnlyResembleDevicesAreStaged) {
  // Near misses of the device rule: two digits (COM10), no digit (COM), a superscript four where
  // one to three count, and a space in front of nul, where the refused "nul .txt" has it before
  // the extension.
  const fake::Tree names = {u"console.txt", u"nullable.dll", u"COM10",     u"lpt10.log", u"COM",
                            u"LPT.dat",     u"auxiliary",    u"COMA.ini",  u"com\u00B4", u" nul",
                            u"con_x.txt",   u"xnul",         u"conin.txt", u"COM\u2074"};
  make_tree(kApp, names);
  for (const std::u16string& name : names) {
    SCOPED_TRACE(fake::utf8(name));
    EXPECT_EQ(stage(name.c_str(), "new"), 0u);
    EXPECT_EQ(fake::content(u"C:\\App\\_new_" + name), "new");
  }
}

TEST_F(KitStageTest, BadArgumentsGiveCodesAndTouchNothing) {
  make_tree(u"C:\\", {u"plain.txt"});
  // Stays null through the refused begins below, so one check after them covers the lot.
  update_stage* s = nullptr;
  EXPECT_EQ(kit::stage_begin(kApp, u"mirn.exe", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::stage_begin(nullptr, u"mirn.exe", &s), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::stage_begin(u"", u"mirn.exe", &s), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::stage_begin(kApp, nullptr, &s), ERROR_INVALID_PARAMETER);
  // A missing install directory gives ERROR_FILE_NOT_FOUND, while a missing directory inside the
  // target, such as nodir\x.dll, gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(kit::stage_begin(u"C:\\Nowhere", u"mirn.exe", &s), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kit::stage_begin(u"C:\\plain.txt", u"mirn.exe", &s), ERROR_DIRECTORY);
  EXPECT_EQ(kit::stage_begin((u"C:\\App\\" + std::u16string(40000, u'x')).c_str(), u"mirn.exe", &s),
            ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(kit::stage_begin(u"C:\\App\xDC00", u"mirn.exe", &s), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(kit::stage_write(nullptr, "x", 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::stage_commit(nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // Aborting null does nothing, so a caller may clean up without testing the handle.
  kit::stage_abort(nullptr);
  ASSERT_EQ(kit::stage_begin(kApp, u"mirn.exe", &s), 0u);
  EXPECT_EQ(kit::stage_write(s, nullptr, 1), ERROR_INVALID_PARAMETER);
  kit::stage_abort(s);
  EXPECT_EQ(fake::list(kApp), (std::vector<std::u16string>{u"update.exe", u"mirn.exe", u"bin", u"data"}));
}

// A failure at any step leaves nothing staged, and an older staged file as
// it was.
TEST_F(KitStageTest, AFailureAtAnyStepLeavesNothingHalfStaged) {
  struct Case {
    const char* name;
    fake::Fault fault;
    DWORD code;
  };
  // Each fault is aimed at one step. Limiting CreateFileW to names containing _stage_ spares the
  // opens that look at the install directory, and at(2) lets an earlier write succeed, so a partly
  // filled file has to be cleaned up.
  const std::vector<Case> cases = {
      {"hash unavailable", fake::Fault("BCryptOpenAlgorithmProvider", 87), ERROR_INVALID_PARAMETER},
      {"no random number", fake::Fault("BCryptGenRandom", 87), ERROR_INVALID_PARAMETER},
      {"temporary not created", fake::Fault("CreateFileW", ERROR_ACCESS_DENIED).containing(u"_stage_"),
       ERROR_ACCESS_DENIED},
      {"disk full while writing", fake::Fault("WriteFile", 112).at(2), 112},
      {"hashing fails", fake::Fault("BCryptHashData", 87), ERROR_INVALID_PARAMETER},
      {"flush fails", fake::Fault("FlushFileBuffers", 112), 112},
      {"hash cannot finish", fake::Fault("BCryptFinishHash", 87), ERROR_INVALID_PARAMETER},
      {"rename fails", fake::Fault("MoveFileExW", ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED},
  };
  // Puts an older staged file into the tree compared below, so a failed stage that deleted or
  // replaced it would be noticed.
  ASSERT_EQ(stage(u"bin\\core.dll", "staged before"), 0u);
  const fake::Tree before = read_tree(kApp);
  // Matches the three "part " pieces together, so a fault that never struck would end in a commit
  // with code 0 and fail the case.
  const auto digest = digest_of("part part part ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::clear_faults();
    // fail arms a fault and returns it by reference. Assigning the whole Fault carries over its
    // containing and at conditions, which the two arguments alone would lose.
    fake::fail(c.fault.call, c.fault.error) = c.fault;
    update_stage* s = nullptr;
    DWORD code = kit::stage_begin(kApp, u"bin\\core.dll", &s);
    if (code == 0) {
      for (int piece = 0; piece < 3 && code == 0; ++piece) code = kit::stage_write(s, "part ", 5);
      // A failed write is remembered: commit gives the same code.
      const DWORD committed = kit::stage_commit(s, digest.data());
      // Flush, hash finish and rename fail inside the commit, where the writes left code at 0, so
      // the commit's code is taken. After a failed write code already holds, say, 112, and the
      // next line demands the same from the commit.
      if (code == 0) code = committed;
      EXPECT_EQ(committed, code);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(read_tree(kApp), before);
  }
}

TEST_F(KitStageTest, AbortDeletesTheTemporaryFile) {
  update_stage* s = nullptr;
  ASSERT_EQ(kit::stage_begin(kApp, u"bin\\core.dll", &s), 0u);
  ASSERT_EQ(kit::stage_write(s, "half", 4), 0u);
  kit::stage_abort(s);
  EXPECT_EQ(fake::list(u"C:\\App\\bin"), std::vector<std::u16string>{u"core.dll"});
}

TEST_F(KitStageTest, ATakenTemporaryNameIsNeverReused) {
  fake::make_file(u"C:\\App\\bin\\_stage_0000000000000001.tmp", "someone else's");
  // The first number leads to the name already taken and the second to a free one, so begin has to
  // draw again when creating the file finds it there.
  fake::queue_random(1);
  fake::queue_random(2);
  update_stage* s = nullptr;
  ASSERT_EQ(kit::stage_begin(kApp, u"bin\\core.dll", &s), 0u);
  EXPECT_TRUE(fake::exists(u"C:\\App\\bin\\_stage_0000000000000002.tmp"));
  kit::stage_abort(s);
  // The abort deletes the stage's own file and leaves the one that was there first.
  EXPECT_EQ(fake::content(u"C:\\App\\bin\\_stage_0000000000000001.tmp"), "someone else's");
}

TEST_F(KitStageTest, StagingFromAFileOnAnotherVolume) {
  // A rename cannot move a file between volumes without copying, so the source's bytes are first
  // written to a temporary file beside the target.
  fake::make_file(u"D:\\Downloads\\core.dll", "downloaded core");
  const auto good = digest_of("downloaded core");
  const auto bad = digest_of("something else");
  EXPECT_EQ(kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\core.dll", bad.data()), ERROR_INVALID_DATA);
  EXPECT_EQ(kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\missing.dll", nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kit::stage_file(kApp, u"bin\\core.dll", nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // Checked after three failures, a wrong digest, a missing source and a null source: none leaves
  // a temporary or staged file.
  EXPECT_EQ(fake::list(u"C:\\App\\bin"), std::vector<std::u16string>{u"core.dll"});
  ASSERT_EQ(kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\core.dll", good.data()), 0u);
  EXPECT_EQ(fake::content(u"C:\\App\\bin\\_new_core.dll"), "downloaded core");
  // The source is copied, not moved, and stays with the caller.
  EXPECT_EQ(fake::content(u"D:\\Downloads\\core.dll"), "downloaded core");
  EXPECT_EQ(fake::list(u"C:\\App\\bin"), (std::vector<std::u16string>{u"core.dll", u"_new_core.dll"}));
}

// A piece named by its short name is staged under its long name, the one
// that the updater's walk meets and renames over.
class KitShortNameTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(kApp, {u"update.exe", u"mirn.exe", u"longname-library.dll=old library",
                     u"Long Directory\\settings-file.ini=old settings", u"_new_x.dll", u"x.dll"});
    fake::set_short_name(u"C:\\App\\longname-library.dll", u"LONGNA~1.DLL");
    fake::set_short_name(u"C:\\App\\Long Directory", u"LONGDI~1");
    fake::set_short_name(u"C:\\App\\Long Directory\\settings-file.ini", u"SETTIN~1.INI");
    fake::set_short_name(u"C:\\App\\_new_x.dll", u"_NEW_X~1.DLL");
  }
};

TEST_F(KitShortNameTest, ATargetNamedByItsShortNameIsStagedAndInstalledUnderItsLongName) {
  fake::make_file(u"D:\\new-library.dll", "new library");
  fake::make_file(u"D:\\new-settings.ini", "new settings");
  EXPECT_EQ(kit::stage_file(kApp, u"LONGNA~1.DLL", u"D:\\new-library.dll", nullptr), 0u);
  // Both the directory and the file are given by short names, the directory in lower case, so
  // every piece is resolved and letter case is ignored.
  EXPECT_EQ(kit::stage_file(kApp, u"longdi~1\\SETTIN~1.INI", u"D:\\new-settings.ini", nullptr), 0u);
  EXPECT_EQ(fake::content(u"C:\\App\\_new_longname-library.dll"), "new library");
  EXPECT_EQ(fake::content(u"C:\\App\\Long Directory\\_new_settings-file.ini"), "new settings");
  // The short name of a staged file is refused as a target, as its long
  // name is; so is one whose staged name would be too long.
  EXPECT_EQ(kit::stage_file(kApp, u"_NEW_X~1.DLL", u"D:\\new-library.dll", nullptr), ERROR_INVALID_NAME);
  // The short name has 8 characters, but the staged name is built from the long one: 252 + 5 =
  // 257, over 255. The length therefore has to be checked on the resolved name too.
  fake::make_file(u"C:\\App\\" + std::u16string(252, u'a'));
  fake::set_short_name(u"C:\\App\\" + std::u16string(252, u'a'), u"AAAAAA~1");
  EXPECT_EQ(kit::stage_file(kApp, u"AAAAAA~1", u"D:\\new-library.dll", nullptr), ERROR_FILENAME_EXCED_RANGE);
  // Both extra files go before the updater runs. Otherwise it would meet _new_x.dll as a staged
  // file, and the tree expected at the end would not match.
  fake::remove(u"C:\\App\\_new_x.dll");
  fake::remove(u"C:\\App\\" + std::u16string(252, u'a'));

  const RunResult run = this->run(u"\"C:\\App\\update.exe\" mirn.exe");
  EXPECT_EQ(run.status, 0u) << run.out << run.err;
  // The _new_ names are gone and the long names hold the new content, so the updater found both
  // staged files under the names the kit gave them.
  EXPECT_EQ(read_tree(kApp),
            (fake::Tree{u"update.exe", u"mirn.exe", u"longname-library.dll=new library", u"Long Directory\\",
                        u"Long Directory\\settings-file.ini=new settings", u"x.dll"}));
}

// Stage after stage in one directory asks for its volume's serial (a
// round trip through Wine's mount manager) once; a directory put in its
// place is known by its own lock all the same.
TEST_F(KitStageTest, TheInstallLocksNameIsMadeOncePerDirectory) {
  ASSERT_EQ(stage(u"bin\\core.dll", "new core"), 0u);
  const std::size_t asked = fake::count("GetFileInformationByHandle", kApp);
  EXPECT_GE(asked, 1u);
  ASSERT_EQ(stage(u"mirn.exe", "app 2"), 0u);
  ASSERT_EQ(stage(u"bin\\core.dll", "newer core"), 0u);
  EXPECT_EQ(fake::count("GetFileInformationByHandle", kApp), asked);

  // Another directory of the same path, whose watched update runs.
  fake::remove(kApp);
  make_tree(kApp, {u"update.exe=updater", u"mirn.exe=app 1"});
  auto lock = take_install_lock(kit_of(kApp));
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(stage(u"mirn.exe", "app 2"), ERROR_BUSY);
  EXPECT_FALSE(fake::exists(u"C:\\App\\_new_mirn.exe"));
}

// Without a digest to compare, no hash is computed.
TEST_F(KitStageTest, WithoutADigestNoHashIsComputed) {
  fake::make_file(u"D:\\Downloads\\core.dll", "downloaded core");
  ASSERT_EQ(kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\core.dll", nullptr), 0u);
  update_stage* s = nullptr;
  ASSERT_EQ(kit::stage_begin_unhashed(kApp, u"mirn.exe", &s), 0u);
  ASSERT_EQ(kit::stage_write(s, "app 2", 5), 0u);
  ASSERT_EQ(kit::stage_commit(s, nullptr), 0u);
  EXPECT_EQ(fake::content(u"C:\\App\\bin\\_new_core.dll"), "downloaded core");
  EXPECT_EQ(fake::content(u"C:\\App\\_new_mirn.exe"), "app 2");
  // BCryptGenRandom is left out of the list because the temporary name needs a random number even
  // when nothing is hashed.
  for (const char* call : {"BCryptOpenAlgorithmProvider", "BCryptCreateHash", "BCryptHashData", "BCryptFinishHash"}) {
    EXPECT_EQ(fake::count(call), 0u) << call;
  }

  // A stage begun without a hash cannot check one: the commit refuses and
  // stages nothing.
  const fake::Tree before = read_tree(kApp);
  const auto digest = digest_of("app 3");
  ASSERT_EQ(kit::stage_begin_unhashed(kApp, u"mirn.exe", &s), 0u);
  ASSERT_EQ(kit::stage_write(s, "app 3", 5), 0u);
  // The digest is the right one for "app 3", so the code speaks of the missing hash and not of a
  // mismatch, which gives ERROR_INVALID_DATA.
  EXPECT_EQ(kit::stage_commit(s, digest.data()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(read_tree(kApp), before);
  // The name checks hold for an unhashed begin too. s still has the value of the stage just ended,
  // so the null below shows that it was reset.
  EXPECT_EQ(kit::stage_begin_unhashed(kApp, u"nul.txt", &s), ERROR_INVALID_NAME);
  EXPECT_EQ(s, nullptr);

  // With a digest the hash covers the bytes as written.
  fake::clear_log();
  const auto downloaded = digest_of("downloaded core");
  ASSERT_EQ(kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\core.dll", downloaded.data()), 0u);
  // The 15 bytes are hashed in one piece as they are written. A second call would mean that the
  // content was hashed again.
  EXPECT_EQ(fake::count("BCryptHashData"), 1u);
}

TEST(KitSha256FromHex, SixtyFourHexDigitsOnly) {
  const std::u16string lower = u"5a25704cdd455f09fefedecaf62fb67852aed6563415a018f105835f5b13236f";
  std::u16string upper = lower;
  // Upper-case letters lie 32 below the lower-case ones, as 'a' (97) and 'A' (65). Digits stay as
  // they are.
  for (char16_t& c : upper) c = static_cast<char16_t>(c >= u'a' && c <= u'f' ? c - 32 : c);
  const std::vector<unsigned char> expected = {0x5a, 0x25, 0x70, 0x4c, 0xdd, 0x45, 0x5f, 0x09, 0xfe, 0xfe, 0xde,
                                               0xca, 0xf6, 0x2f, 0xb6, 0x78, 0x52, 0xae, 0xd6, 0x56, 0x34, 0x15,
                                               0xa0, 0x18, 0xf1, 0x05, 0x83, 0x5f, 0x5b, 0x13, 0x23, 0x6f};
  // A filling that the expected digests do not equal. A refused text must leave the output exactly
  // so, with no decoded bytes in front.
  const std::vector<unsigned char> untouched(32, 0xEE);
  struct Case {
    std::u16string hex;
    std::optional<std::vector<unsigned char>> digest;  // none: refused
  };
  // Several refused texts have exactly 64 characters, so the digit check has to catch them and not
  // the length. In the "g0" case 31 good bytes come before the bad digit, which would expose a
  // decoder that writes as it goes.
  const std::vector<Case> cases = {
      {lower, expected},
      {upper, expected},
      {std::u16string(64, u'0'), std::vector<unsigned char>(32, 0)},
      {u"", std::nullopt},
      {lower.substr(0, 63), std::nullopt},
      {lower + u"0", std::nullopt},
      {lower + u" ", std::nullopt},
      {u" " + lower.substr(1), std::nullopt},
      {lower.substr(0, 62) + u"g0", std::nullopt},
      {lower.substr(0, 62) + u"0x", std::nullopt},
      {u"0x" + lower.substr(2), std::nullopt},
      {lower.substr(0, 32) + u"-" + lower.substr(33), std::nullopt},
      {lower.substr(0, 63) + u"\uFF10", std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fake::utf8(c.hex));
    std::vector<unsigned char> digest = untouched;
    EXPECT_EQ(kit::sha256_from_hex(c.hex.c_str(), digest.data()), c.digest ? 0u : ERROR_INVALID_PARAMETER);
    EXPECT_EQ(digest, c.digest.value_or(untouched));
  }
  unsigned char digest[32];
  EXPECT_EQ(kit::sha256_from_hex(nullptr, digest), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::sha256_from_hex(lower.c_str(), nullptr), ERROR_INVALID_PARAMETER);
}

TEST(FakeSha256Test, KnownDigests) {
  const auto hex = [](const std::string& d) {
    std::string out;
    // The high four bits come first, so 0xe3 gives "e3". c is unsigned because a negative char
    // would index before the digits.
    for (const unsigned char c : d) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  EXPECT_EQ(hex(fake::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(fake::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A message of several blocks: 1000 = 15 * 64 + 40, so the padding goes into a sixteenth block.
  // The two shorter inputs fit in one.
  EXPECT_EQ(hex(fake::sha256(std::string(1000, 'a'))),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

}  // namespace
