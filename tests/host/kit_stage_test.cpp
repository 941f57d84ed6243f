// The staging kit on the in-memory Windows: staging a file (begin, write,
// commit, abort), the checks of a target, and staging from a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kit.h"
#include "client/platform.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

const char16_t* const kApp = u"C:\\App";

std::vector<unsigned char> digest_of(std::string_view content) {
  const std::string d = fake::sha256(content);
  return std::vector<unsigned char>(d.begin(), d.end());
}

class KitStageTest : public FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    make_tree(kApp, {u"update.exe=updater", u"mirn.exe=app 1", u"bin\\core.dll=old core", u"data\\"});
  }

  // Stages `content` as `target` in one write; the commit's code.
  static DWORD stage(const char16_t* target, std::string_view content, const unsigned char* expected = nullptr) {
    update_stage* s = nullptr;
    if (const DWORD code = kit::stage_begin(kApp, target, &s)) return code;
    if (const DWORD code = kit::stage_write(s, content.data(), content.size())) {
      kit::stage_abort(s);
      return code;
    }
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
    if (c.name == "FlushFileBuffers" || c.name == "CloseHandle" || c.name == "MoveFileExW") order.push_back(c.name);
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
  EXPECT_EQ(stage(u"mirn.exe", "app 4 but torn", expected.data()), ERROR_INVALID_DATA);
  EXPECT_EQ(read_tree(kApp), (fake::Tree{u"update.exe=updater", u"mirn.exe=app 1", u"bin\\", u"bin\\core.dll=old core",
                                         u"data\\", u"_new_mirn.exe=app 3"}));
}

// Every refused target, with the install directory left as it was.
TEST_F(KitStageTest, TargetsTheUpdaterCouldNotInstallAreRefused) {
  make_tree(kApp, {u"note.txt", u"_new_dir\\x.dll", u"_new_old.dll"});
  fake::make_dir_link(u"C:\\App\\linked", u"C:\\Elsewhere");
  fake::make_file(u"C:\\Elsewhere\\x.dll", "outside");
  const std::u16string long_name(251, u'a');
  const std::u16string too_long = u"bin\\" + std::u16string(32767, u'b');
  const std::u16string lone_surrogate = u"bin\\core\xD800.dll";
  struct Case {
    std::u16string target;
    DWORD code;
  };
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
  };
  const fake::Tree before = read_tree(kApp);
  for (const Case& c : cases) {
    SCOPED_TRACE(fake::utf8(c.target.substr(0, 40)));
    update_stage* s = reinterpret_cast<update_stage*>(1);
    EXPECT_EQ(kit::stage_begin(kApp, c.target.c_str(), &s), c.code);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(read_tree(kApp), before);
  }
  EXPECT_EQ(fake::content(u"C:\\Elsewhere\\x.dll"), "outside");
  EXPECT_EQ(fake::list(u"C:\\Elsewhere").size(), 1u);
}

TEST_F(KitStageTest, BadArgumentsGiveCodesAndTouchNothing) {
  make_tree(u"C:\\", {u"plain.txt"});
  update_stage* s = nullptr;
  EXPECT_EQ(kit::stage_begin(kApp, u"mirn.exe", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::stage_begin(nullptr, u"mirn.exe", &s), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::stage_begin(u"", u"mirn.exe", &s), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::stage_begin(kApp, nullptr, &s), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::stage_begin(u"C:\\Nowhere", u"mirn.exe", &s), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kit::stage_begin(u"C:\\plain.txt", u"mirn.exe", &s), ERROR_DIRECTORY);
  EXPECT_EQ(kit::stage_begin((u"C:\\App\\" + std::u16string(40000, u'x')).c_str(), u"mirn.exe", &s),
            ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(kit::stage_begin(u"C:\\App\xDC00", u"mirn.exe", &s), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(kit::stage_write(nullptr, "x", 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kit::stage_commit(nullptr, nullptr), ERROR_INVALID_PARAMETER);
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
  ASSERT_EQ(stage(u"bin\\core.dll", "staged before"), 0u);
  const fake::Tree before = read_tree(kApp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::clear_faults();
    fake::fail(c.fault.call, c.fault.error) = c.fault;
    update_stage* s = nullptr;
    DWORD code = kit::stage_begin(kApp, u"bin\\core.dll", &s);
    if (code == 0) {
      for (int piece = 0; piece < 3 && code == 0; ++piece) code = kit::stage_write(s, "part ", 5);
      // A failed write is remembered: commit gives the same code.
      const DWORD committed = kit::stage_commit(s, nullptr);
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
  fake::queue_random(1);
  fake::queue_random(2);
  update_stage* s = nullptr;
  ASSERT_EQ(kit::stage_begin(kApp, u"bin\\core.dll", &s), 0u);
  EXPECT_TRUE(fake::exists(u"C:\\App\\bin\\_stage_0000000000000002.tmp"));
  kit::stage_abort(s);
  EXPECT_EQ(fake::content(u"C:\\App\\bin\\_stage_0000000000000001.tmp"), "someone else's");
}

TEST_F(KitStageTest, StagingFromAFileOnAnotherVolume) {
  fake::make_file(u"D:\\Downloads\\core.dll", "downloaded core");
  const auto good = digest_of("downloaded core");
  const auto bad = digest_of("something else");
  EXPECT_EQ(kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\core.dll", bad.data()), ERROR_INVALID_DATA);
  EXPECT_EQ(kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\missing.dll", nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kit::stage_file(kApp, u"bin\\core.dll", nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fake::list(u"C:\\App\\bin"), std::vector<std::u16string>{u"core.dll"});
  ASSERT_EQ(kit::stage_file(kApp, u"bin\\core.dll", u"D:\\Downloads\\core.dll", good.data()), 0u);
  EXPECT_EQ(fake::content(u"C:\\App\\bin\\_new_core.dll"), "downloaded core");
  EXPECT_EQ(fake::content(u"D:\\Downloads\\core.dll"), "downloaded core");
  EXPECT_EQ(fake::list(u"C:\\App\\bin"), (std::vector<std::u16string>{u"core.dll", u"_new_core.dll"}));
}

TEST(FakeSha256Test, KnownDigests) {
  const auto hex = [](const std::string& d) {
    std::string out;
    for (const unsigned char c : d) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  EXPECT_EQ(hex(fake::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(fake::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(fake::sha256(std::string(1000, 'a'))),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

}  // namespace
