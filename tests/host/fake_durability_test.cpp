// The in-memory Windows' hard links, durability, stops and FAT volumes,
// checked against the behaviour the transaction tests rely on.
#include <gtest/gtest.h>

#include <string>

#include "client/platform/platform.h"
#include "core/handles.h"
#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

using FakeDurabilityTest = FakeWorldTest;

bool write_file(const char16_t* path, std::string_view text, bool flush) {
  UniqueFile file(CreateFileW(path, GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  DWORD written = 0;
  return file.valid() && WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written) &&
         (!flush || FlushFileBuffers(file.get()));
}

TEST_F(FakeDurabilityTest, AHardLinkIsTheSameFileUnderASecondName) {
  fake::make_tree(u"C:\\A", {u"a.dll=old", u"_new_a.dll=new", u"keep\\"});
  ASSERT_TRUE(CreateHardLinkW(u"C:\\A\\keep\\0", u"C:\\A\\a.dll"));
  EXPECT_EQ(fake::file_index(u"C:\\A\\keep\\0"), fake::file_index(u"C:\\A\\a.dll"));
  ASSERT_TRUE(write_file(u"C:\\A\\keep\\0", "OLD", false));
  EXPECT_EQ(fake::content(u"C:\\A\\a.dll"), "OLD");
  // Sharing is the file's: a hold on one name keeps the other from being renamed.
  const auto hold = fake::hold_open(u"C:\\A\\a.dll");
  EXPECT_FALSE(MoveFileExW(u"C:\\A\\keep\\0", u"C:\\A\\keep\\1", 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  fake::release(hold);
  // Renaming the staged file over one name leaves the file whole under the other.
  ASSERT_TRUE(MoveFileExW(u"C:\\A\\_new_a.dll", u"C:\\A\\a.dll", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(fake::content(u"C:\\A\\a.dll"), "new");
  EXPECT_EQ(fake::content(u"C:\\A\\keep\\0"), "OLD");

  struct Case {
    const char16_t* name;
    const char16_t* existing;
    DWORD error;
  };
  fake::make_fat(u"E:");
  fake::make_file(u"E:\\f", "fat");
  const Case cases[] = {
      {u"C:\\A\\keep\\0", u"C:\\A\\a.dll", ERROR_ALREADY_EXISTS},
      {u"C:\\A\\keep\\1", u"C:\\A\\keep", ERROR_ACCESS_DENIED},
      {u"C:\\A\\none\\1", u"C:\\A\\a.dll", ERROR_PATH_NOT_FOUND},
      {u"C:\\A\\keep\\1", u"C:\\A\\gone", ERROR_FILE_NOT_FOUND},
      {u"D:\\1", u"C:\\A\\a.dll", 17},  // ERROR_NOT_SAME_DEVICE
      {u"E:\\g", u"E:\\f", ERROR_INVALID_FUNCTION},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CreateHardLinkW(c.name, c.existing)) << fake::utf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << fake::utf8(c.name);
  }
  // FAT gives a renamed file another index.
  const auto before = fake::file_index(u"E:\\f");
  ASSERT_TRUE(MoveFileExW(u"E:\\f", u"E:\\g", 0));
  EXPECT_NE(fake::file_index(u"E:\\g"), before);
  EXPECT_TRUE(CreateDirectoryW(u"C:\\A\\new"));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\A\\new"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(FakeDurabilityTest, APowerLossKeepsFlushedDataAndChangesUpToTheLastWriteThrough) {
  fake::make_tree(u"C:\\A", {u"a=one", u"b=two", u"c=three"});
  fake::track_durability();
  ASSERT_TRUE(write_file(u"C:\\A\\a", "ONE", false));  // never flushed
  ASSERT_TRUE(write_file(u"C:\\A\\new", "made", true));
  ASSERT_TRUE(MoveFileExW(u"C:\\A\\b", u"C:\\A\\b2", 0));
  EXPECT_EQ(fake::pending_changes(), 2u);
  fake::power_loss();
  EXPECT_EQ(fake::read_tree(u"C:\\A"), (fake::Tree{u"a=one", u"b=two", u"c=three"}));

  // Some first pending changes may survive, in order; a write-through keeps
  // every change before it.
  ASSERT_TRUE(write_file(u"C:\\A\\new", "made", false));
  ASSERT_TRUE(MoveFileExW(u"C:\\A\\b", u"C:\\A\\b2", 0));
  ASSERT_TRUE(MoveFileExW(u"C:\\A\\c", u"C:\\A\\c2", 0));
  fake::power_loss(2);
  EXPECT_EQ(fake::read_tree(u"C:\\A"), (fake::Tree{u"a=one", u"c=three", u"new", u"b2=two"}));
  ASSERT_TRUE(write_file(u"C:\\A\\d", "four", true));
  ASSERT_TRUE(DeleteFileW(u"C:\\A\\a"));
  ASSERT_TRUE(MoveFileExW(u"C:\\A\\d", u"C:\\A\\d2", MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(fake::pending_changes(), 0u);
  ASSERT_TRUE(DeleteFileW(u"C:\\A\\c"));
  fake::power_loss();
  EXPECT_EQ(fake::read_tree(u"C:\\A"), (fake::Tree{u"c=three", u"new", u"b2=two", u"d2=four"}));
  // A hard link survives with the file's flushed data.
  ASSERT_TRUE(CreateHardLinkW(u"C:\\A\\link", u"C:\\A\\c"));
  ASSERT_TRUE(MoveFileExW(u"C:\\A\\new", u"C:\\A\\new2", MOVEFILE_WRITE_THROUGH));
  fake::power_loss();
  EXPECT_EQ(fake::content(u"C:\\A\\link"), "three");
  EXPECT_EQ(fake::file_index(u"C:\\A\\link"), fake::file_index(u"C:\\A\\c"));
}

TEST_F(FakeDurabilityTest, AStoppedProcessStopsAtTheCallAndDoesNothingAfter) {
  fake::make_file(u"C:\\A\\a", "one");
  fake::stop_after(2);
  UniqueFile file(CreateFileW(u"C:\\A\\a", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(MoveFileExW(u"C:\\A\\a", u"C:\\A\\b", 0) == FALSE);  // the held file cannot move
  EXPECT_THROW(DeleteFileW(u"C:\\A\\a"), fake::Stopped);
  EXPECT_FALSE(DeleteFileW(u"C:\\A\\a"));
  EXPECT_EQ(GetLastError(), 1067u);
  EXPECT_TRUE(fake::exists(u"C:\\A\\a"));
  file.reset();
  fake::end_process();
  EXPECT_TRUE(DeleteFileW(u"C:\\A\\a"));
  EXPECT_EQ(fake::count("DeleteFileW"), 2u);  // the stopping call is not made
}

}  // namespace
