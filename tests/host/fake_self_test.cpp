// The in-memory Windows checked against the Windows behaviour that the other
// host tests rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "core/handles.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

using FakeSelfTest = FakeWorldTest;

constexpr DWORD kGenericRead = 0x80000000;

// A failure comes back as text such as "(error 123)", so a mismatch shows the code beside the
// expected path.
std::u16string full_path_of(const std::u16string& path) {
  char16_t buffer[600];
  // The result must fit in 600 units with its NUL, because a larger return would be the size
  // needed and not a length.
  const DWORD n = GetFullPathNameW(path.c_str(), 600, buffer);
  return n == 0 ? fake::utf16("(error " + std::to_string(GetLastError()) + ")") : std::u16string(buffer, n);
}

// The error of opening a path for no access (0 when it opens).
DWORD open_error(const std::u16string& path, DWORD access = 0, DWORD share = kShareAll,
                 DWORD flags = FILE_FLAG_BACKUP_SEMANTICS) {
  // The handle closes on return, so one probe does not affect the sharing of the next.
  UniqueFile f(CreateFileW(path.c_str(), access, share, OPEN_EXISTING, flags));
  // The error is read before the destructor closes the handle, so the close cannot change it.
  return f.valid() ? 0 : GetLastError();
}

// Names and attributes a search yields, "." and ".." included, and the code
// that ended it.
struct Listing {
  // The three lists run in parallel: entry i has names[i], attributes[i] and tags[i].
  std::vector<std::u16string> names;
  std::vector<DWORD> attributes;
  std::vector<DWORD> tags;
  // ERROR_NO_MORE_FILES after a full walk, or the first call's error when the search did not
  // start.
  DWORD end = 0;
};

Listing list_pattern(const std::u16string& pattern) {
  Listing out;
  WIN32_FIND_DATAW data{};
  UniqueFind search(FindFirstFileW(pattern.c_str(), &data));
  if (!search.valid()) {
    out.end = GetLastError();
    return out;
  }
  // FindFirstFileW has already filled in the first entry, so the body runs before the first
  // FindNextFileW.
  do {
    out.names.emplace_back(data.cFileName);
    out.attributes.push_back(data.dwFileAttributes);
    // For a reparse point this field carries the tag.
    out.tags.push_back(data.dwReserved0);
  } while (FindNextFileW(search.get(), &data));
  // Read before the search handle closes on return.
  out.end = GetLastError();
  return out;
}

// ---------------------------------------------------------------------------
// Path resolution.

TEST_F(FakeSelfTest, FullPathNameResolvesAsWindowsDoes) {
  fake::set_current_directory(u"C:\\Users\\tester");
  // D: gets a directory of its own and E: gets none, so D:x lands in D:\Work while E:x falls back
  // to the root.
  fake::set_drive_directory(u'D', u"D:\\Work");
  struct Case {
    std::u16string in, expected;
  };
  const Case cases[] = {
      {u"a.txt", u"C:\\Users\\tester\\a.txt"},
      {u"..\\x", u"C:\\Users\\x"},
      {u".", u"C:\\Users\\tester"},
      {u"\\x\\y", u"C:\\x\\y"},
      {u"D:x", u"D:\\Work\\x"},
      {u"d:x\\..\\..\\y", u"D:\\y"},
      {u"E:x", u"E:\\x"},
      {u"c:x", u"C:\\Users\\tester\\x"},
      {u"C:/a/./b/../c", u"C:\\a\\c"},
      {u"C:\\a\\\\b", u"C:\\a\\b"},
      {u"C:\\a\\", u"C:\\a\\"},
      {u"C:\\a. ", u"C:\\a"},
      {u"C:\\..\\..", u"C:\\"},
      {u"\\\\server\\share\\x\\..\\..\\y", u"\\\\server\\share\\y"},
      {u"//server/share/x", u"\\\\server\\share\\x"},
      {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\b"},
      {u"\\\\.\\C:\\a\\.", u"\\\\.\\C:\\a"},
      {u"C:\\dir\\nul", u"\\\\.\\nul"},
      {u"\\??\\C:\\a", u"C:\\??\\C:\\a"},
  };
  // The input is printed in UTF-8, since the cases carry no names of their own.
  for (const auto& c : cases) EXPECT_EQ(full_path_of(c.in), c.expected) << fake::utf8(c.in);
}

TEST_F(FakeSelfTest, FullPathNameReportsTheSizeItNeeds) {
  const std::u16string path = u"C:\\abc";
  char16_t buffer[8] = {};
  EXPECT_EQ(GetFullPathNameW(path.c_str(), 6, buffer), 7u);  // too small: the size with the NUL
  EXPECT_EQ(GetFullPathNameW(path.c_str(), 7, buffer), 6u);  // fits: the length without it
  EXPECT_EQ(std::u16string(buffer), path);
  // Cleared first, so that the 123 below can only come from the empty path.
  SetLastError(0);
  EXPECT_EQ(GetFullPathNameW(u"", 8, buffer), 0u);
  EXPECT_EQ(GetLastError(), 123u);
}

TEST_F(FakeSelfTest, FileCallsAcceptEveryPathForm) {
  // The second file has letters outside ASCII, so the cases can show that they match without
  // regard to case as well.
  fake::make_tree(u"C:\\App", {u"sub\\f.txt", u"\u00C4rger\\\u0416.txt"});
  fake::make_file(u"\\\\srv\\share\\a");
  fake::set_current_directory(u"C:\\App");
  struct Case {
    std::u16string path;
    DWORD error;
  };
  const Case cases[] = {
      {u"C:\\App\\sub\\f.txt", 0},
      {u"c:/app/SUB/F.TXT", 0},
      {u"C:\\App\\sub\\..\\sub\\.\\f.txt", 0},
      {u"sub\\f.txt", 0},
      {u"\\App\\sub\\f.txt", 0},
      {u"C:sub\\f.txt", 0},
      {u"C:\\App\\\u00E4RGER\\\u0436.TXT", 0},
      {u"\\\\?\\C:\\App\\sub\\f.txt", 0},
      {u"\\??\\C:\\App\\sub\\f.txt", 0},
      {u"\\\\?\\C:\\App\\sub\\..\\sub\\f.txt", 123},
      {u"\\\\?\\C:\\App/sub\\f.txt", 123},
      {u"\\\\srv\\share\\a", 0},
      {u"\\\\?\\UNC\\srv\\share\\a", 0},
      {u"\\\\SRV\\Share\\A", 0},
      {u"C:\\App\\sub\\", 0},
      {u"C:\\App\\sub\\f.txt\\", 123},
      {u"C:\\App\\sub\\missing", 2},
      {u"C:\\App\\missing\\f.txt", 3},
      {u"C:\\App\\sub\\f.txt\\x", 3},
      {u"C:\\App\\a*b", 123},
      {u"Q:\\x", 3},
      {u"\\\\nosrv\\share\\x", 53},
      {u"", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.path), c.error) << fake::utf8(c.path);
}

TEST_F(FakeSelfTest, LongPlainPathsNeedTheVerbatimPrefix) {
  // Each part stays under the 255 units a single name may have, so only the total length of the
  // path is at issue.
  const std::u16string dir = u"C:\\" + std::u16string(200, u'd');
  const std::u16string file = dir + u"\\" + std::u16string(60, u'f');  // 264 units
  fake::make_file(file);
  // A plain path is limited to 260 units with its NUL, and the 264 here are reported as a path not
  // found.
  EXPECT_EQ(open_error(file), 3u);
  EXPECT_EQ(open_error(u"\\\\?\\" + file), 0u);
  // With long paths on, the same plain path opens without the prefix.
  fake::set_long_paths(true);
  EXPECT_EQ(open_error(file), 0u);
}

// ---------------------------------------------------------------------------
// Opening files.

TEST_F(FakeSelfTest, OpenRulesForDirectoriesReadOnlyFilesAndMarks) {
  // In a tree spec, "=" gives a file its content and a trailing backslash makes a directory.
  fake::make_tree(u"C:\\T", {u"dir\\", u"ro=x", u"locked", u"alias"});
  fake::set_read_only(u"C:\\T\\ro");
  fake::deny_open(u"C:\\T\\locked");
  // The alias is a reparse point that cannot be followed: opening through it gives 1920, while
  // opening the point itself works.
  fake::set_reparse_tag(u"C:\\T\\alias", fake::kAppExecLink);
  fake::cant_access(u"C:\\T\\alias");
  struct Case {
    std::u16string path;
    DWORD access, flags, error;
  };
  // A directory opens only with backup semantics, and not for writing. The read-only mark blocks
  // write access alone, but a denied file refuses even an open that asks for no access.
  const Case cases[] = {
      {u"C:\\T\\dir", 0, FILE_FLAG_BACKUP_SEMANTICS, 0},
      {u"C:\\T\\dir", 0, 0, 5},
      {u"C:\\T\\dir", GENERIC_WRITE, FILE_FLAG_BACKUP_SEMANTICS, 5},
      {u"C:\\T\\ro", 0, 0, 0},
      {u"C:\\T\\ro", GENERIC_WRITE, 0, 5},
      {u"C:\\T\\locked", 0, 0, 5},
      {u"C:\\T\\alias", 0, 0, 1920},
      {u"C:\\T\\alias", 0, FILE_FLAG_OPEN_REPARSE_POINT, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(c.path, c.access, kShareAll, c.flags), c.error)
        << fake::utf8(c.path) << " access " << c.access << " flags " << c.flags;
  }
  // Windows itself knows this disposition; the in-memory CreateFileW answers it with 87, an
  // invalid parameter.
  EXPECT_EQ(CreateFileW(u"C:\\T\\ro", 0, kShareAll, 2 /* CREATE_ALWAYS */, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 87u);
}

TEST_F(FakeSelfTest, SharingFollowsAccessAndShareModes) {
  fake::make_file(u"C:\\f");
  struct Case {
    DWORD held_access, held_share, access, share, error;
  };
  // Sharing is checked both ways: the new access must be allowed by the held share mode, and the
  // held access by the new one. In the first case the hold shares only reading, so a write gets
  // 32. In the fifth the hold has write access and the new open shares only reading, so it gets 32
  // too.
  const Case cases[] = {
      {kGenericRead, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, 32},  // a running program
      {kGenericRead, FILE_SHARE_READ, 0, kShareAll, 0},               // no access asks for no sharing
      {kGenericRead, FILE_SHARE_READ, kGenericRead, kShareAll, 0},
      {kGenericRead, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, kShareAll, 0},
      {GENERIC_WRITE, kShareAll, kGenericRead, FILE_SHARE_READ, 32},  // ours must share what it has
      {GENERIC_WRITE, kShareAll, kGenericRead, kShareAll, 0},
      {0, 0, GENERIC_WRITE, 0, 0},  // a hold with no access
  };
  for (const auto& c : cases) {
    // hold_open takes the share mode before the access, the other way round from the case's
    // fields.
    const auto hold = fake::hold_open(u"C:\\f", c.held_share, c.held_access);
    EXPECT_EQ(open_error(u"C:\\f", c.access, c.share, 0), c.error)
        << "held " << c.held_access << "/" << c.held_share << " open " << c.access << "/" << c.share;
    // Must end here, or the next case would be checked against this hold as well.
    fake::release(hold);
  }
  // Our own handles count as well.
  UniqueFile mine(CreateFileW(u"C:\\f", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0));
  ASSERT_TRUE(mine.valid());
  // The open handle shares only reading, so a second writer is refused although it shares
  // everything itself.
  EXPECT_EQ(open_error(u"C:\\f", GENERIC_WRITE, kShareAll, 0), 32u);
}

TEST_F(FakeSelfTest, HoldsEndAfterTheirProbesOrSleeps) {
  fake::make_file(u"C:\\f");
  const auto probes = fake::hold_open(u"C:\\f");
  // The hold refuses two opens and is gone for the third.
  fake::release_after_probes(probes, 2);
  EXPECT_EQ(open_error(u"C:\\f", GENERIC_WRITE, kShareAll, 0), 32u);
  EXPECT_EQ(open_error(u"C:\\f", GENERIC_WRITE, kShareAll, 0), 32u);
  EXPECT_EQ(open_error(u"C:\\f", GENERIC_WRITE, kShareAll, 0), 0u);
  EXPECT_FALSE(fake::is_held(probes));

  const auto sleeps = fake::hold_open(u"C:\\f");
  // One sleep is not enough: the open between the two still fails, and the second sleep ends the
  // hold.
  fake::release_after_sleeps(sleeps, 2);
  Sleep(100);
  EXPECT_EQ(open_error(u"C:\\f", GENERIC_WRITE, kShareAll, 0), 32u);
  Sleep(100);
  EXPECT_EQ(open_error(u"C:\\f", GENERIC_WRITE, kShareAll, 0), 0u);
}

// The file's own queries give what GetFileInformationByHandle gives.
TEST_F(FakeSelfTest, TheFileQueriesAgreeWithTheByHandleInformation) {
  fake::make_tree(u"C:\\T", {u"a=some bytes", u"dir\\b=other", u"dir\\"});
  for (const char16_t* path : {u"C:\\T\\a", u"C:\\T\\dir\\b", u"C:\\T\\dir"}) {
    SCOPED_TRACE(fake::utf8(path));
    // Asking for no access is enough for these queries. Backup semantics is there for the
    // directory among the paths.
    UniqueFile file(CreateFileW(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    ASSERT_TRUE(file.valid());
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file.get(), &info));
    IO_STATUS_BLOCK io{};
    FILE_INTERNAL_INFORMATION internal{};
    // The native call reports through its status, where 0 is success and a negative value an
    // error.
    ASSERT_EQ(NtQueryInformationFile(file.get(), &io, &internal, sizeof internal, FileInternalInformation), 0);
    EXPECT_EQ(io.Information, sizeof internal);
    // The by-handle form splits 64-bit values into two halves, so the high one is shifted up by 32
    // bits before comparing.
    EXPECT_EQ(static_cast<std::uint64_t>(internal.IndexNumber),
              (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
    FILE_STANDARD_INFO standard{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard));
    EXPECT_EQ(static_cast<std::uint64_t>(standard.EndOfFile),
              (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    EXPECT_EQ(standard.Directory != 0, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    FILE_BASIC_INFO basic{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic));
    EXPECT_EQ(static_cast<std::uint64_t>(basic.LastWriteTime),
              (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(basic.FileAttributes, info.dwFileAttributes);
    // A buffer too small for the class is refused.
    EXPECT_LT(NtQueryInformationFile(file.get(), &io, &internal, sizeof internal - 1, FileInternalInformation), 0);
  }
}

TEST_F(FakeSelfTest, LinksAreFollowedUnlessTheReparsePointIsAsked) {
  // "->" makes a directory link and "~>" a file link. The target of rel is relative and is
  // resolved from the link's own directory.
  fake::make_tree(u"C:\\T", {u"target\\inner", u"dirlink->C:\\T\\target", u"broken->C:\\T\\gone", u"rel->target",
                             u"filelink~>C:\\T\\target\\inner"});
  // The index identifies the directory itself, which proves below that the open reached the target
  // and not the link.
  const auto index = fake::file_index(u"C:\\T\\target");
  UniqueFile followed(CreateFileW(u"C:\\T\\dirlink", 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  ASSERT_TRUE(followed.valid());
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(followed.get(), &info));
  // No reparse bit here: the attributes are the target's, since the link was followed.
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(info.nFileIndexLow, index);
  EXPECT_EQ(info.dwVolumeSerialNumber, 0x1234ABCDu);

  // The same path with the reparse flag opens the link itself, so the reparse bit and the symlink
  // tag show up.
  UniqueFile link(CreateFileW(u"C:\\T\\dirlink", 0, kShareAll, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  ASSERT_TRUE(link.valid());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  ASSERT_TRUE(GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &tag, sizeof tag));
  EXPECT_EQ(tag.FileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(tag.ReparseTag, IO_REPARSE_TAG_SYMLINK);

  EXPECT_EQ(open_error(u"C:\\T\\dirlink\\inner"), 0u);
  EXPECT_EQ(open_error(u"C:\\T\\rel\\inner"), 0u);
  EXPECT_EQ(open_error(u"C:\\T\\filelink"), 0u);
  // A missing target gives 2, as a missing file does. The link itself is there, so the next open,
  // which does not follow it, succeeds.
  EXPECT_EQ(open_error(u"C:\\T\\broken"), 2u);
  EXPECT_EQ(open_error(u"C:\\T\\broken", 0, kShareAll, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT), 0u);
  // Reports on the link without following it, so a broken link still has attributes.
  EXPECT_EQ(GetFileAttributesW(u"C:\\T\\broken"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
}

// ---------------------------------------------------------------------------
// Listing.

TEST_F(FakeSelfTest, ListingKeepsInsertionOrderWithDotsFirst) {
  // The names are deliberately out of alphabetical order, so a sorted listing would fail.
  fake::make_tree(u"C:\\D", {u"b", u"a=xyz", u"c\\", u"l->C:\\D\\c", u"f~>C:\\D\\a"});
  fake::set_read_only(u"C:\\D\\a");
  const Listing l = list_pattern(u"C:\\D\\*");
  EXPECT_EQ(l.names, (std::vector<std::u16string>{u".", u"..", u"b", u"a", u"c", u"l", u"f"}));
  // 0x10 is a directory, 0x1 read-only and 0x400 a reparse point, so the directory link is 0x410
  // and the file link 0x400. A plain file has 0x80, which gives way once another attribute is set,
  // as with a.
  EXPECT_EQ(l.attributes, (std::vector<DWORD>{0x10, 0x10, 0x80, 0x1, 0x10, 0x410, 0x400}));
  EXPECT_EQ(l.tags, (std::vector<DWORD>{0, 0, 0, 0, 0, IO_REPARSE_TAG_SYMLINK, IO_REPARSE_TAG_SYMLINK}));
  EXPECT_EQ(l.end, ERROR_NO_MORE_FILES);
  // Through a link, with the other separator and another case.
  EXPECT_EQ(list_pattern(u"c:/d/L/*").names, (std::vector<std::u16string>{u".", u".."}));
}

TEST_F(FakeSelfTest, ListingFailuresCarryWindowsCodes) {
  fake::make_tree(u"C:\\D", {u"x.txt", u"sub\\", u"secret\\inner"});
  fake::deny_listing(u"C:\\D\\secret");
  fake::make_dir(u"E:\\");
  struct Case {
    std::u16string pattern;
    DWORD end;
    std::size_t entries;
  };
  // Without a wildcard the last part is looked up in its parent's listing. So the denied directory
  // can itself be found, while a name inside it cannot. A pattern under a file gives 267, but one
  // under a missing directory gives ERROR_PATH_NOT_FOUND.
  const Case cases[] = {
      {u"C:\\D\\*.dll", ERROR_FILE_NOT_FOUND, 0},  // nothing matches
      {u"C:\\D\\*.TXT", ERROR_NO_MORE_FILES, 1},
      {u"C:\\D\\missing\\*", ERROR_PATH_NOT_FOUND, 0},
      {u"C:\\D\\x.txt\\*", 267, 0},
      {u"C:\\D\\secret\\*", ERROR_ACCESS_DENIED, 0},
      {u"C:\\D\\secret", ERROR_NO_MORE_FILES, 1},  // the entry from its parent's listing
      {u"C:\\D\\secret\\inner", ERROR_ACCESS_DENIED, 0},
      {u"C:\\D\\SUB", ERROR_NO_MORE_FILES, 1},
      {u"C:\\D\\gone", ERROR_FILE_NOT_FOUND, 0},
      {u"E:\\*", ERROR_FILE_NOT_FOUND, 0},  // an empty root has no "." or ".."
      {u"\\\\?\\C:\\D\\*", ERROR_NO_MORE_FILES, 5},
  };
  for (const auto& c : cases) {
    const Listing l = list_pattern(c.pattern);
    EXPECT_EQ(l.end, c.end) << fake::utf8(c.pattern);
    EXPECT_EQ(l.names.size(), c.entries) << fake::utf8(c.pattern);
  }
}

TEST_F(FakeSelfTest, SearchHandlesAreNotKernelHandles) {
  fake::make_file(u"C:\\D\\a");
  WIN32_FIND_DATAW data{};
  // A bare handle and not UniqueFind, because the test closes it wrongly on purpose.
  HANDLE search = FindFirstFileW(u"C:\\D\\*", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CloseHandle(search));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The refused CloseHandle left the search open, so its proper close still works, but only once.
  EXPECT_TRUE(FindClose(search));
  EXPECT_FALSE(FindClose(search));
  // One problem for the CloseHandle and one for the second FindClose.
  EXPECT_EQ(fake::problems().size(), 2u);
  // Both were provoked on purpose, so they are taken off the list again.
  fake::clear_problems();
}

// ---------------------------------------------------------------------------
// Renaming.

TEST_F(FakeSelfTest, RenameReplacesInPlaceAndRefusesWhatWindowsRefuses) {
  // The "_new_" files are sources whose content must end up under the target names.
  fake::make_tree(u"C:\\A", {u"a.dll=old", u"_new_b=nb", u"b", u"_new_a.dll=new", u"dir\\", u"_new_x=1", u"ro"});
  fake::set_read_only(u"C:\\A\\ro");
  EXPECT_TRUE(MoveFileExW(u"C:\\A\\_new_a.dll", u"c:\\a\\A.DLL", MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(MoveFileExW(u"C:\\A\\_new_b", u"C:\\A\\b", MOVEFILE_REPLACE_EXISTING));
  // The read-only mark does not stop a file from being renamed; it only protects a target from
  // being replaced, as a case below shows.
  EXPECT_TRUE(MoveFileExW(u"C:\\A\\ro", u"C:\\A\\ro2", 0));
  // The replaced file takes its spelling from the new name, A.DLL, and its content from the
  // source. Both source names are gone.
  EXPECT_EQ(fake::read_tree(u"C:\\A"), (fake::Tree{u"A.DLL=new", u"b=nb", u"dir\\", u"_new_x=1", u"ro2"}));
  fake::set_read_only(u"C:\\A\\ro2");

  struct Case {
    std::u16string from, to;
    DWORD flags, error;
  };
  // An existing target gives 183 without the replace flag. With it, a directory or a read-only
  // file still gives 5. A missing source is 2, a missing target directory 3. Another drive gives
  // 17, because no flag allows a copy.
  const Case cases[] = {
      {u"C:\\A\\_new_x", u"C:\\A\\b", 0, 183},
      {u"C:\\A\\_new_x", u"C:\\A\\dir", MOVEFILE_REPLACE_EXISTING, 5},
      {u"C:\\A\\_new_x", u"C:\\A\\ro2", MOVEFILE_REPLACE_EXISTING, 5},
      {u"C:\\A\\gone", u"C:\\A\\b", MOVEFILE_REPLACE_EXISTING, 2},
      {u"C:\\A\\_new_x", u"C:\\A\\nodir\\x", MOVEFILE_REPLACE_EXISTING, 3},
      {u"C:\\A\\_new_x", u"D:\\x", MOVEFILE_REPLACE_EXISTING, 17},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(MoveFileExW(c.from.c_str(), c.to.c_str(), c.flags)) << fake::utf8(c.to);
    EXPECT_EQ(GetLastError(), c.error) << fake::utf8(c.to);
  }
  // None of the refused renames may have used up the source.
  EXPECT_TRUE(fake::exists(u"C:\\A\\_new_x"));
}

TEST_F(FakeSelfTest, RenameRespectsDeleteSharing) {
  fake::make_tree(u"C:\\A", {u"app.exe=old", u"_new_app.exe=new"});
  // Held as a running program is held: without delete sharing, the file cannot be replaced.
  const auto running = fake::hold_open(u"C:\\A\\app.exe");  // share read only
  EXPECT_FALSE(MoveFileExW(u"C:\\A\\_new_app.exe", u"C:\\A\\app.exe", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  fake::release(running);
  // The same hold on the source gives a sharing violation instead, so the error tells which of the
  // two files is in use.
  const auto source = fake::hold_open(u"C:\\A\\_new_app.exe");
  EXPECT_FALSE(MoveFileExW(u"C:\\A\\_new_app.exe", u"C:\\A\\app.exe", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  fake::release(source);
  // Delete sharing is part of kShareAll, so the replacement goes through while this hold is still
  // in place.
  fake::hold_open(u"C:\\A\\app.exe", kShareAll);
  EXPECT_TRUE(MoveFileExW(u"C:\\A\\_new_app.exe", u"C:\\A\\app.exe", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(fake::content(u"C:\\A\\app.exe"), "new");
}

// ---------------------------------------------------------------------------
// Faults and the log.

TEST_F(FakeSelfTest, FaultsFireAtTheirOccurrenceOnceOrAlways) {
  fake::make_file(u"C:\\App\\a.dll");
  fake::make_file(u"C:\\App\\b.dll");
  struct Case {
    fake::Fault fault;
    std::vector<DWORD> errors;  // of five opens of a.dll
  };
  const Case cases[] = {
      {fake::Fault{"CreateFileW", 5}, {5, 0, 0, 0, 0}},
      {fake::Fault{"CreateFileW", 5}.at(3), {0, 0, 5, 0, 0}},
      {fake::Fault{"CreateFileW", 5}.at(2).always(), {0, 5, 5, 5, 5}},
      {fake::Fault{"CreateFileW", 32}.on(u"c:/app/A.DLL").always(), {32, 32, 32, 32, 32}},
      {fake::Fault{"CreateFileW", 32}.on(u"C:\\App\\b.dll").always(), {0, 0, 0, 0, 0}},
      {fake::Fault{"CreateFileW", 1}.containing(u"\\A.d").at(4), {0, 0, 0, 1, 0}},
      {fake::Fault{"FindFirstFileW", 5}.always(), {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Faults add up, so the previous case's must go before the next is set.
    fake::clear_faults();
    // fail returns the registered fault by reference; assigning the whole case brings along its
    // occurrence and path filter.
    fake::fail(c.fault.call, c.fault.error) = c.fault;
    std::vector<DWORD> errors;
    for (int i = 0; i < 5; ++i) errors.push_back(open_error(u"\\\\?\\C:\\App\\a.dll"));
    EXPECT_EQ(errors, c.errors) << c.fault.call << " nth " << c.fault.nth;
  }
}

TEST_F(FakeSelfTest, LogRecordsCallsWithSubjects) {
  fake::make_file(u"C:\\App\\a.dll");
  EXPECT_EQ(open_error(u"C:\\App\\a.dll", GENERIC_WRITE, kShareAll, 0), 0u);
  // A failed call is logged too, which makes the count below 2.
  EXPECT_EQ(open_error(u"\\\\?\\C:\\App\\missing"), 2u);
  EXPECT_EQ(fake::count("CreateFileW"), 2u);
  EXPECT_EQ(fake::count("CreateFileW", u"c:\\app\\A.dll"), 1u);
  // The close came from open_error's own handle, and it is logged under the path that handle was
  // opened with.
  EXPECT_EQ(fake::count("CloseHandle", u"C:\\App\\a.dll"), 1u);
  // Subjects keep the spelling the caller used, although count matches without regard to case.
  EXPECT_EQ(fake::subjects("CreateFileW"),
            (std::vector<std::u16string>{u"C:\\App\\a.dll", u"\\\\?\\C:\\App\\missing"}));
  // 0x7 is read, write and delete sharing together, and 3 is OPEN_EXISTING.
  EXPECT_EQ(fake::log().front().args, "access=0x40000000 share=0x7 disposition=3 flags=0x0");
  EXPECT_NE(fake::log_text().find("CreateFileW C:\\App\\a.dll access=0x40000000"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The process.

TEST_F(FakeSelfTest, ModuleFileNameTruncatesAsWindowsDoes) {
  fake::set_module_file_name(u"C:\\App\\update.exe");  // 17 units
  char16_t buffer[32];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 32), 17u);
  EXPECT_EQ(GetLastError(), 0u);
  // The return is 17 as in the call that fitted, because a cut path reports the buffer size. Here
  // only the last error tells them apart; the buffer holds 16 units and the NUL.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 17), 17u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"C:\\App\\update.ex");
  // Reports a full buffer without setting an error, so a caller that looks only at the last error
  // would miss the truncation.
  fake::script_module_file_name([](char16_t*, DWORD size) { return size; });
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 32), 32u);
  EXPECT_EQ(GetLastError(), 0u);
}

TEST_F(FakeSelfTest, EnvironmentAndModulesAndCommandLine) {
  char16_t buffer[8];
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(u"UPDATE_TRACE", buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), 203u);
  // Set in one spelling and read in another, since names are matched without regard to case.
  fake::set_env(u"Update_Trace", u"full");
  EXPECT_EQ(GetEnvironmentVariableW(u"UPDATE_TRACE", buffer, 8), 4u);
  // Four units fill the buffer and leave no room for the NUL, so the answer is the 5 units needed.
  EXPECT_EQ(GetEnvironmentVariableW(u"UPDATE_TRACE", buffer, 4), 5u);
  fake::set_env(u"UPDATE_TRACE", u"");
  SetLastError(0);
  // The return is 0 just as for the missing variable above, so the last error, 0 and not 203, is
  // the only difference.
  EXPECT_EQ(GetEnvironmentVariableW(u"UPDATE_TRACE", buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), 0u);

  // Already loaded by the defaults; no test setup is needed.
  EXPECT_NE(GetModuleHandleW(u"ntdll.dll"), nullptr);
  fake::remove_module(u"NTDLL.DLL");
  EXPECT_EQ(GetModuleHandleW(u"NTDLL.DLL"), nullptr);

  EXPECT_EQ(std::u16string(GetCommandLineW()), u"\"C:\\App\\update.exe\"");
  fake::set_command_line(std::nullopt);
  EXPECT_EQ(GetCommandLineW(), nullptr);
}

TEST_F(FakeSelfTest, FormatMessageUsesTheTablesAndTheBufferSize) {
  char16_t buffer[256];
  constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(kSystem, nullptr, 2, 0, buffer, 256);
  EXPECT_EQ(std::u16string(buffer, n), u"The system cannot find the file specified.\r\n");
  // With both flags the module's table is asked first, and only that table has 0xC0000022. The
  // call after this one, without the module flag, therefore fails with 317.
  n = FormatMessageW(kSystem | FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(u"NTDLL.DLL"), 0xC0000022, 0, buffer, 256);
  EXPECT_EQ(std::u16string(buffer, n).substr(0, 17), u"{Access Denied}\r\n");
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, 0xC0000022, 0, buffer, 256), 0u);
  EXPECT_EQ(GetLastError(), 317u);
  // The text has 44 units and needs 45, so 10 is too small. The result is 0 and not the size
  // needed.
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, 2, 0, buffer, 10), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A lone surrogate half passes through unchanged, so callers can be tested with text that is not
  // valid UTF-16.
  fake::set_system_message(7, std::u16string{u'x', char16_t(0xD800), u'\r', u'\n'});
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, 7, 0, buffer, 256), 4u);
  // Aimed at message 2 by its subject, the number as text.
  fake::fail("FormatMessageW", 15100).on(u"2");
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, 2, 0, buffer, 256), 0u);
  EXPECT_EQ(GetLastError(), 15100u);
}

// ---------------------------------------------------------------------------
// Streams.

TEST_F(FakeSelfTest, StreamsCaptureWhatTheirKindTakes) {
  IO_STATUS_BLOCK io{};
  // Three bytes for two characters: a byte stream counts bytes and does not convert.
  EXPECT_EQ(NtWriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &io, "h\xC3\xA9", 3), 0);
  EXPECT_EQ(io.Information, 3u);
  EXPECT_EQ(fake::stdout_text(), "h\xC3\xA9");
  DWORD mode = 0;
  // Failing here is how a caller learns that the stream is no console.
  EXPECT_FALSE(GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode));

  // The 2 limits what one write takes. Writing "abc" succeeds but reports 2 units, so the caller
  // has to send the rest.
  fake::set_stream(fake::Std::Err, {fake::StreamKind::Console, 2, false});
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  EXPECT_TRUE(GetConsoleMode(err, &mode));
  DWORD written = 0;
  EXPECT_TRUE(WriteConsoleW(err, u"abc", 3, &written));
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(fake::stderr_text(), "ab");

  // None has no handle at all, while Closed has one whose writes fail as invalid.
  fake::set_stream(fake::Std::Out, {fake::StreamKind::None, {}, false});
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), nullptr);
  fake::set_stream(fake::Std::Out, {fake::StreamKind::Closed, {}, false});
  EXPECT_EQ(RtlNtStatusToDosError(NtWriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &io, "x", 1)), ERROR_INVALID_HANDLE);
}

TEST_F(FakeSelfTest, StreamFaultsComeBackAsTheirDosCodes) {
  IO_STATUS_BLOCK io{};
  // Each code is turned into a failing status on the way out and must come back unchanged through
  // RtlNtStatusToDosError.
  for (DWORD code : {6u, 109u, 112u, 1784u}) {
    fake::clear_faults();
    fake::fail("NtWriteFile", code).on(u"stdout");
    const NTSTATUS status = NtWriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &io, "x", 1);
    EXPECT_LT(status, 0);
    EXPECT_EQ(RtlNtStatusToDosError(status), code);
  }
  EXPECT_EQ(NtWriteFile(GetStdHandle(STD_ERROR_HANDLE), &io, "x", 1), 0);  // stderr is not faulted
  // A limit of 0 gives a write that succeeds and takes nothing; a loop waiting for progress has to
  // notice this itself.
  fake::set_stream(fake::Std::Err, {fake::StreamKind::Pipe, 0, false});
  EXPECT_EQ(NtWriteFile(GetStdHandle(STD_ERROR_HANDLE), &io, "x", 1), 0);
  EXPECT_EQ(io.Information, 0u);
}

TEST_F(FakeSelfTest, MultiByteToWideCharConvertsUtf8) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // The literal with \xFF is split because the following b would be read as another hex digit. A
  // character cut short becomes one replacement, whereas an encoded surrogate becomes one for each
  // of its three bytes.
  const Case cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xE2\x82", u"\uFFFD"},                  // truncated: one replacement
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    char16_t wide[16];
    const int n = MultiByteToWideChar(CP_UTF8, 0, c.in.data(), static_cast<int>(c.in.size()), wide, 16);
    EXPECT_EQ(std::u16string(wide, static_cast<std::size_t>(n)), c.out) << c.in;
    // With no buffer the call returns the length needed. It counts no NUL, because the input
    // length is given explicitly.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.in.data(), static_cast<int>(c.in.size()), nullptr, 0), n);
  }
}

// ---------------------------------------------------------------------------
// Time, children, locks and the end of the process.

TEST_F(FakeSelfTest, PausesAdvanceTheClock) {
  UniqueHandle timer(CreateWaitableTimerExW(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
  ASSERT_TRUE(timer.valid());
  // Negative means relative to now, in units of 100 ns: 1000000 of them are 100 ms.
  const std::int64_t due = -1000000;
  ASSERT_TRUE(SetWaitableTimer(timer.get(), &due, 0));
  EXPECT_EQ(WaitForSingleObject(timer.get(), INFINITE), WAIT_OBJECT_0);
  Sleep(100);
  // The timer wait and Sleep(100) are recorded in the same unit, so they look alike and add up on
  // the clock.
  EXPECT_EQ(fake::pauses(), (std::vector<std::int64_t>{1000000, 1000000}));
  EXPECT_EQ(fake::clock(), 2000000);
  EXPECT_THROW(WaitForSingleObject(timer.get(), INFINITE), fake::Hang);  // not set again
  // After the pauses above, a limit of 2 makes the next Sleep throw, which stops a retry loop that
  // would otherwise run on.
  fake::set_sleep_limit(2);
  EXPECT_THROW(Sleep(1), fake::Hang);
}

TEST_F(FakeSelfTest, CreateProcessRecordsTheRequest) {
  fake::make_file(u"C:\\App\\mirn.exe");
  fake::set_env(u"PATH", u"C:\\windows");
  HANDLE out = nullptr;
  // The TRUE makes the duplicate inheritable, which a handle must be to reach the child.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &out, 0, TRUE,
                              DUPLICATE_SAME_ACCESS));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  PROCESS_INFORMATION pi{};
  // A string of its own and not a literal, because CreateProcessW takes a writable command line.
  std::u16string line = u"\"C:\\App\\mirn.exe\"";
  ASSERT_TRUE(CreateProcessW(u"C:\\App\\mirn.exe", line.data(), TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr, &si, &pi));
  EXPECT_TRUE(CloseHandle(pi.hProcess));
  EXPECT_TRUE(CloseHandle(pi.hThread));
  EXPECT_TRUE(CloseHandle(out));
  ASSERT_EQ(fake::processes().size(), 1u);
  // The handles are closed by now, so the record must have described them when the call was made.
  const auto& r = fake::processes()[0];
  EXPECT_EQ(r.command_line, line);
  EXPECT_EQ(r.startup_cb, sizeof(STARTUPINFOW));
  // Standard input was left null in the startup information and is recorded as such.
  EXPECT_EQ(r.std_targets[0], "null");
  EXPECT_EQ(r.std_targets[1], "stdout (duplicate) (inheritable)");
  EXPECT_EQ(r.inherited, (std::vector<std::string>{"stdout (duplicate) (inheritable)"}));
  // No environment block was passed, so the child gets the program's own variables.
  EXPECT_EQ(r.environment, (std::vector<std::u16string>{u"PATH=C:\\windows"}));
  EXPECT_EQ(r.current_directory, u"C:\\Users\\tester");

  fake::make_dir(u"C:\\App\\dir.exe");
  // A missing program gives 2 and a directory in its place gives 5.
  for (auto [app, error] : {std::pair{u"C:\\App\\none.exe", 2u}, std::pair{u"C:\\App\\dir.exe", 5u}}) {
    EXPECT_FALSE(CreateProcessW(app, line.data(), TRUE, 0, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), error);
  }
  // The two refused starts are recorded along with the successful one.
  EXPECT_EQ(fake::processes().size(), 3u);
}

TEST_F(FakeSelfTest, LocksAndExits) {
  SRWLOCK lock{};
  AcquireSRWLockExclusive(&lock);
  EXPECT_TRUE(fake::lock_held());
  // The lock is not recursive: on Windows the thread would wait for itself forever, so the fake
  // throws instead.
  EXPECT_THROW(AcquireSRWLockExclusive(&lock), fake::Misuse);
  ReleaseSRWLockExclusive(&lock);
  EXPECT_FALSE(fake::lock_held());

  // Each way out throws ProcessExit, and its flags tell the direct exit, the runtime's exit and
  // the abort apart.
  try {
    ExitProcess(1);
  } catch (const fake::ProcessExit& e) {
    EXPECT_EQ(e.status, 1u);
    EXPECT_FALSE(e.via_crt);
  }
  try {
    crt_exit(101);
  } catch (const fake::ProcessExit& e) {
    EXPECT_EQ(e.status, 101u);
    EXPECT_TRUE(e.via_crt);
  }
  try {
    runtime_abort("memory allocation of 8 bytes failed\n");
  } catch (const fake::ProcessExit& e) {
    EXPECT_EQ(e.status, 0xC0000409u);
    EXPECT_TRUE(e.aborted);
  }
  // stderr is a pipe by default, so the abort text arrives there unchanged.
  EXPECT_EQ(fake::stderr_text(), "memory allocation of 8 bytes failed\n");
}

TEST_F(FakeSelfTest, ResetGivesAFreshWorld) {
  fake::make_file(u"C:\\App\\x");
  // A lasting fault, so that the open after the reset would fail if it survived.
  fake::fail("CreateFileW", 5).always();
  (void)open_error(u"C:\\App\\x");
  fake::reset();
  EXPECT_FALSE(fake::exists(u"C:\\App\\x"));
  // The fresh world is not empty: it comes with its default files.
  EXPECT_TRUE(fake::exists(u"C:\\windows\\system32\\cmd.exe"));
  EXPECT_TRUE(fake::log().empty());
  // Comes last because this open adds to the log that was just found empty. Its success shows that
  // the fault is gone too.
  EXPECT_EQ(open_error(u"C:\\windows\\system32\\cmd.exe"), 0u);
}

}  // namespace
