// The metadata probe: the open for no access, the fallback to the parent's
// listing, the retry without following links, and what each path returns.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "core/probe.h"

namespace {

using namespace win;

// Share 0x7 lets others read, write and delete, disposition 3 opens only what exists, and flag
// 0x2000000 (backup semantics) is what lets CreateFileW open a directory at all.
constexpr const char* kFollow = "access=0x0 share=0x7 disposition=3 flags=0x2000000";
// The same open plus 0x200000, the flag that opens a reparse point itself and not its target. The
// cases tell the first open from the retry by this bit alone.
constexpr const char* kNoFollow = "access=0x0 share=0x7 disposition=3 flags=0x2200000";

// Gives the opens in call order since the log was last cleared, so one comparison checks both how
// many there were and with which flags.
std::vector<std::string> create_file_args() {
  std::vector<std::string> out;
  for (const auto& call : fake::log()) {
    if (call.name == "CreateFileW") out.push_back(call.args);
  }
  return out;
}

// One small tree serves the cases: a file, a directory, a link to each, a link to nothing and a
// reparse point that is no link.
class ProbeTest : public FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    make_tree(u"C:\\T", {u"file=abc", u"dir\\inner", u"dirlink->C:\\T\\dir", u"filelink~>C:\\T\\file",
                         u"broken->C:\\T\\gone", u"alias"});
    fake::set_reparse_tag(u"C:\\T\\alias", fake::kAppExecLink);  // a reparse point that is no link
    // The attribute marks the target: a probe of filelink that reports read-only must have
    // followed the link, since only the file carries it.
    fake::set_read_only(u"C:\\T\\file");
  }
};

// One row of a table. With an error set, check compares the code, the opens and the finds;
// attributes, tag and from_handle are then ignored, whatever the row holds.
struct ProbeCase {
  const char* name;
  std::u16string path;
  std::function<void()> setup;
  std::optional<DWORD> error;  // absent: the probe succeeds
  DWORD attributes = 0;        // when it succeeds
  DWORD tag = 0;
  // False in rows answered by the parent's listing, which has no handle to read an identity from.
  bool from_handle = true;         // identity taken from an open handle
  std::vector<std::string> opens;  // CreateFileW arguments, in order
  std::size_t finds = 0;           // FindFirstFileW calls
};

// Runs one row against the shared tree. A failed ASSERT leaves this function only, so the caller's
// loop goes on to the next row.
void check(const ProbeCase& c) {
  SCOPED_TRACE(c.name);
  if (c.setup) c.setup();
  // Comes after setup, so that only calls made by the probe are counted.
  fake::clear_log();
  const auto m = probe_metadata(c.path, Identity::read);
  EXPECT_EQ(create_file_args(), c.opens) << fake::log_text();
  EXPECT_EQ(fake::count("FindFirstFileW"), c.finds);
  if (c.error) {
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().has_code(*c.error)) << "code " << m.error().code;
  } else {
    ASSERT_TRUE(m.ok()) << "code " << m.error().code;
    EXPECT_EQ(m->attributes, c.attributes);
    EXPECT_EQ(m->reparse_tag, c.tag);
    // Identity is asked for in every row, so a missing one shows that the result came from the
    // listing.
    EXPECT_EQ(m->identity.has_value(), c.from_handle);
  }
  EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  // Keeps a row's faults from reaching the next one. Changes that setup made to the tree itself
  // are not undone here.
  fake::clear_faults();
}

TEST_F(ProbeTest, AnOpenHandleGivesTheAttributesOfWhatTheLinkNames) {
  const std::vector<ProbeCase> cases = {
      {"file", u"C:\\T\\file", {}, {}, FILE_ATTRIBUTE_READONLY, 0, true, {kFollow}},
      {"directory", u"C:\\T\\dir", {}, {}, FILE_ATTRIBUTE_DIRECTORY, 0, true, {kFollow}},
      {"directory link followed", u"C:\\T\\dirlink", {}, {}, FILE_ATTRIBUTE_DIRECTORY, 0, true, {kFollow}},
      {"file link followed", u"C:\\T\\filelink", {}, {}, FILE_ATTRIBUTE_READONLY, 0, true, {kFollow}},
      {"reparse point that is no link",
       u"C:\\T\\alias",
       {},
       {},
       FILE_ATTRIBUTE_REPARSE_POINT,
       fake::kAppExecLink,
       true,
       {kFollow}},
      {"trailing separator on a directory", u"C:\\T\\dir\\", {}, {}, FILE_ATTRIBUTE_DIRECTORY, 0, true, {kFollow}},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(ProbeTest, IdentityComesFromTheOpenedFileOnlyWhenAskedFor) {
  const auto m = probe_metadata(u"C:\\T\\dirlink", Identity::read);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->identity.has_value());
  // The link was probed but the serial and index are those of dir, so the identity is that of the
  // target.
  EXPECT_EQ(m->identity->volume, fake::volume_serial(u"C:\\T\\dir"));
  EXPECT_EQ(m->identity->index, fake::file_index(u"C:\\T\\dir"));
  EXPECT_EQ(fake::count("CreateFileW"), 1u);  // through the same handle
  EXPECT_EQ(fake::count("GetFileInformationByHandle"), 1u);

  fake::clear_log();
  const auto plain = probe_metadata(u"C:\\T\\dirlink");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(plain->identity.has_value());
  EXPECT_EQ(fake::count("GetFileInformationByHandle"), 0u);  // the slow query is left out
  // Without identity the attributes come from this single call on the handle.
  EXPECT_EQ(fake::count("GetFileInformationByHandleEx"), 1u);
}

TEST_F(ProbeTest, DeniedOrSharedOpenFallsBackToTheListing) {
  // The lambdas keep only the pointer, which is enough because each path is a string literal and
  // outlives the table.
  const auto deny = [](const char16_t* p) { return [p] { fake::deny_open(p); }; };
  const auto shared = [](const char16_t* p) {
    return [p] { fake::fail("CreateFileW", ERROR_SHARING_VIOLATION).on(p).always(); };
  };
  // The listing may answer only for an entry that is not a link. In the failing rows the code
  // expected is that of the open, even though the listing ran once.
  const std::vector<ProbeCase> cases = {
      {"denied file", u"C:\\T\\file", deny(u"C:\\T\\file"), {}, FILE_ATTRIBUTE_READONLY, 0, false, {kFollow}, 1},
      {"shared file", u"C:\\T\\file", shared(u"C:\\T\\file"), {}, FILE_ATTRIBUTE_READONLY, 0, false, {kFollow}, 1},
      {"denied directory", u"C:\\T\\dir", deny(u"C:\\T\\dir"), {}, FILE_ATTRIBUTE_DIRECTORY, 0, false, {kFollow}, 1},
      {"shared reparse point that is no link",
       u"C:\\T\\alias",
       shared(u"C:\\T\\alias"),
       {},
       FILE_ATTRIBUTE_REPARSE_POINT,
       fake::kAppExecLink,
       false,
       {kFollow},
       1},
      // The listing shows the link itself, which cannot be followed: the open's error.
      {"shared directory link",
       u"C:\\T\\dirlink",
       shared(u"C:\\T\\dirlink"),
       ERROR_SHARING_VIOLATION,
       0,
       0,
       false,
       {kFollow},
       1},
      {"denied directory link",
       u"C:\\T\\dirlink",
       [] { fake::fail("CreateFileW", 5).on(u"C:\\T\\dirlink"); },
       ERROR_ACCESS_DENIED,
       0,
       0,
       false,
       {kFollow},
       1},
      {"denied junction",
       u"C:\\T\\dirlink",
       [] {
         // The new tag stays on dirlink for the rest of this test; the rows after it use only the
         // plain file.
         fake::set_reparse_tag(u"C:\\T\\dirlink", fake::kJunction);
         fake::fail("CreateFileW", 5).on(u"C:\\T\\dirlink");
       },
       ERROR_ACCESS_DENIED,
       0,
       0,
       false,
       {kFollow},
       1},
      {"listing finds nothing",
       u"C:\\T\\file",
       [] {
         fake::deny_open(u"C:\\T\\file");
         // The two calls fail with different codes, so the row shows which one is reported: access
         // denied from the open, not file not found from the listing.
         fake::fail("FindFirstFileW", ERROR_FILE_NOT_FOUND);
       },
       ERROR_ACCESS_DENIED,
       0,
       0,
       false,
       {kFollow},
       1},
      {"listing fails otherwise",
       u"C:\\T\\file",
       [] {
         fake::fail("CreateFileW", ERROR_SHARING_VIOLATION).on(u"C:\\T\\file");
         fake::fail("FindFirstFileW", ERROR_ACCESS_DENIED);
       },
       ERROR_SHARING_VIOLATION,
       0,
       0,
       false,
       {kFollow},
       1},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(ProbeTest, OtherOpenErrorsFailWithoutTheListing) {
  // The rows leave finds at 0, which is the check that the listing was never asked. A lock
  // violation belongs here, unlike a sharing violation.
  const std::vector<ProbeCase> cases = {
      {"missing file", u"C:\\T\\nothing", {}, ERROR_FILE_NOT_FOUND, 0, 0, true, {kFollow}},
      {"missing directory", u"C:\\T\\no\\thing", {}, ERROR_PATH_NOT_FOUND, 0, 0, true, {kFollow}},
      {"broken link", u"C:\\T\\broken", {}, ERROR_FILE_NOT_FOUND, 0, 0, true, {kFollow}},
      {"lock violation",
       u"C:\\T\\file",
       [] { fake::fail("CreateFileW", ERROR_LOCK_VIOLATION); },
       ERROR_LOCK_VIOLATION,
       0,
       0,
       true,
       {kFollow}},
      {"bad name", u"C:\\T\\file", [] { fake::fail("CreateFileW", 123); }, 123u, 0, 0, true, {kFollow}},
      {"name not resolved", u"C:\\T\\file", [] { fake::fail("CreateFileW", 1921); }, 1921u, 0, 0, true, {kFollow}},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(ProbeTest, CantAccessRetriesWithoutFollowingLinks) {
  // Only the open that follows links fails, so the retry with kNoFollow reaches the entry itself.
  // Its answer counts only when the entry is no link.
  const auto cant = [](const char16_t* p) { return [p] { fake::cant_access(p); }; };
  const std::vector<ProbeCase> cases = {
      {"plain file", u"C:\\T\\file", cant(u"C:\\T\\file"), {}, FILE_ATTRIBUTE_READONLY, 0, true, {kFollow, kNoFollow}},
      {"plain directory",
       u"C:\\T\\dir",
       cant(u"C:\\T\\dir"),
       {},
       FILE_ATTRIBUTE_DIRECTORY,
       0,
       true,
       {kFollow, kNoFollow}},
      {"reparse point that is no link",
       u"C:\\T\\alias",
       cant(u"C:\\T\\alias"),
       {},
       FILE_ATTRIBUTE_REPARSE_POINT,
       fake::kAppExecLink,
       true,
       {kFollow, kNoFollow}},
      // The entry is a link that cannot be followed: the first error stands.
      {"directory link",
       u"C:\\T\\dirlink",
       cant(u"C:\\T\\dirlink"),
       ERROR_CANT_ACCESS_FILE,
       0,
       0,
       true,
       {kFollow, kNoFollow}},
      {"retry fails otherwise",
       u"C:\\T\\file",
       [] {
         fake::cant_access(u"C:\\T\\file");
         // The second open is the retry. Its file not found is dropped and the first error is
         // reported.
         fake::fail("CreateFileW", ERROR_FILE_NOT_FOUND).at(2);
       },
       ERROR_CANT_ACCESS_FILE,
       0,
       0,
       true,
       {kFollow, kNoFollow}},
      // The retry's own fallback to the listing, with no link test there.
      {"retry denied, file listed",
       u"C:\\T\\file",
       [] {
         fake::cant_access(u"C:\\T\\file");
         // The denied retry goes on to the listing, so the probe succeeds with one find and no
         // identity.
         fake::fail("CreateFileW", ERROR_ACCESS_DENIED).at(2);
       },
       {},
       FILE_ATTRIBUTE_READONLY,
       0,
       false,
       {kFollow, kNoFollow},
       1},
      {"retry denied, link listed",
       u"C:\\T\\dirlink",
       [] {
         fake::cant_access(u"C:\\T\\dirlink");
         // Three outcomes meet here: the first open's error, the retry's denial and a listing that
         // finds a link. The first one is reported.
         fake::fail("CreateFileW", ERROR_ACCESS_DENIED).at(2);
       },
       ERROR_CANT_ACCESS_FILE,
       0,
       0,
       false,
       {kFollow, kNoFollow},
       1},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(ProbeTest, FailingAttributeReadsFailTheProbeAndCloseTheHandle) {
  // The second row needs a reparse point because the tag is not part of what
  // GetFileInformationByHandle returns and takes the Ex call.
  const std::vector<ProbeCase> cases = {
      {"GetFileInformationByHandle",
       u"C:\\T\\file",
       [] { fake::fail("GetFileInformationByHandle", ERROR_INVALID_PARAMETER); },
       ERROR_INVALID_PARAMETER,
       0,
       0,
       true,
       {kFollow}},
      {"GetFileInformationByHandleEx on a reparse point",
       u"C:\\T\\alias",
       [] { fake::fail("GetFileInformationByHandleEx", 1); },
       1u,
       0,
       0,
       true,
       {kFollow}},
  };
  for (const auto& c : cases) check(c);
  // The log is cleared for each row, so this counts the last row alone: its handle was closed
  // exactly once.
  EXPECT_EQ(fake::count("CloseHandle"), 1u);
}

TEST_F(ProbeTest, ExistenceIsTheProbeSucceeding) {
  EXPECT_TRUE(path_exists(u"C:\\T\\dir"));
  EXPECT_TRUE(path_exists(u"C:\\T\\filelink"));
  fake::hold_open(u"C:\\T\\file", 0, 0x80000000 | GENERIC_WRITE);  // running and held without sharing
  EXPECT_TRUE(path_exists(u"C:\\T\\file"));
  // The link's own entry is in the directory, but existence is judged by its target, which is
  // gone.
  EXPECT_FALSE(path_exists(u"C:\\T\\broken"));
  EXPECT_FALSE(path_exists(u"C:\\T\\nothing"));
}

TEST_F(ProbeTest, EveryPathIsConvertedBeforeTheOpen) {
  std::u16string dir = u"C:\\T";
  for (int i = 0; i < 30; ++i) dir += u"\\directory";
  fake::make_file(dir + u"\\f");
  ASSERT_TRUE(path_exists(dir + u"\\f"));
  EXPECT_EQ(fake::subjects("CreateFileW").back(), u"\\\\?\\" + dir + u"\\f");

  fake::clear_log();
  // The length is given because a plain literal would end at the NUL: 9 characters of path, the
  // NUL and an x make 11. Cut at the NUL, the name would be that of an existing file, so it must
  // be refused before any open.
  const auto m = probe_metadata(std::u16string(u"C:\\T\\file\0x", 11));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(fake::count("CreateFileW"), 0u);
}

}  // namespace
