// update-stage.exe keygen and publish on the in-memory Windows: the key
// files, the feed a build folder gives (content-addressed files, the
// manifest signed and renamed last), publishing again, the refusals, and a
// publish that fails at any call, which never leaves a manifest whose files
// are missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/command/keygen.h"
#include "client/command/stage_command.h"
#include "client/feed/keys.h"
#include "client/feed/manifest.h"
#include "client/feed/signature.h"
#include "client/platform/platform.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

const char16_t* const kBuild = u"C:\\Build\\2.0";
const char16_t* const kFeed = u"C:\\Feed";
const char16_t* const kKey = u"C:\\Keys\\feed.pem";
const char16_t* const kPublic = u"C:\\Keys\\feed.pub";

std::string hex_of(std::string_view content) {
  Digest d{};
  const std::string raw = fake::sha256(content);
  std::copy(raw.begin(), raw.end(), d.begin());
  return digest_hex(d);
}

class PublishTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    fake::make_tree(kBuild, {u"update.exe=updater 2", u"mirn.exe=app 2", u"bin\\core.dll=core 2",
                             u"bin\\sub\\same.dat=shared", u"data\\same.dat=shared", u"empty.txt"});
    fake::make_dir(u"C:\\Keys");
    ASSERT_EQ(run({u"keygen", kKey, kPublic}), 0) << fake::stderr_text();
    public_line = std::string(trim_ascii_space(fake::content(kPublic).value()));
  }

  int run(const std::vector<std::u16string>& args) {
    reset_streams();
    fake::set_stream(fake::Std::Out, {});
    fake::set_stream(fake::Std::Err, {});
    return run_stage_command(args);
  }

  int publish(const char16_t* version, const char16_t* channel = nullptr) {
    std::vector<std::u16string> args = {u"publish", kBuild, kFeed, u"--version", version, u"--key", kKey};
    if (channel != nullptr) args.insert(args.end(), {u"--channel", channel});
    return run(args);
  }

  // The channel's manifest, after its signature is checked against the
  // public line, with every file it names present in files/ and of its
  // size and digest.
  Manifest checked_manifest(std::u16string_view channel = u"stable") {
    const std::u16string path = std::u16string(kFeed) + u"\\" + std::u16string(channel) + u".json";
    const std::string bytes = fake::content(path).value();
    const std::string signature = fake::content(path + u".sig").value();
    EXPECT_TRUE(verify_manifest_signature(bytes, signature, public_line).ok());
    Manifest m = read_manifest(bytes).value();
    for (const ManifestFile& f : m.files) {
      const auto blob = fake::content(std::u16string(kFeed) + u"\\files\\" + fake::utf16(digest_hex(f.sha256)));
      EXPECT_TRUE(blob.has_value()) << fake::utf8(f.path);
      if (blob) {
        EXPECT_EQ(blob->size(), f.size);
        EXPECT_EQ(hex_of(*blob), digest_hex(f.sha256));
      }
    }
    return m;
  }

  std::string public_line;
};

TEST_F(PublishTest, KeygenWritesAKeyOnlyItsOwnerMayOpenAndRefusesToOverwrite) {
  const std::string pem = fake::content(kKey).value();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto key = read_private_key_pem(pem);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(public_key_line(key->public_key), public_line);
  EXPECT_EQ(fake::content(kPublic), public_line + "\n");
  EXPECT_EQ(fake::security_of(kKey), "D:P(A;;FA;;;" + fake::user_sid() + ")");
  EXPECT_EQ(fake::security_of(kPublic), "");
  EXPECT_NE(fake::stdout_text().find("\"public_key\":\"" + public_line + "\""), std::string::npos)
      << fake::stdout_text();

  // Either file there already: status 1, nothing written or taken away.
  const fake::Tree before = fake::read_tree(u"C:\\Keys");
  EXPECT_EQ(run({u"keygen", kKey, u"C:\\Keys\\other.pub"}), 1);
  EXPECT_NE(fake::stderr_text().find("private key file C:\\Keys\\feed.pem"), std::string::npos) << fake::stderr_text();
  EXPECT_EQ(run({u"keygen", u"C:\\Keys\\other.pem", kPublic}), 1);
  EXPECT_NE(fake::stderr_text().find("public key file C:\\Keys\\feed.pub"), std::string::npos) << fake::stderr_text();
  EXPECT_EQ(fake::read_tree(u"C:\\Keys"), before);
  // A public file that cannot be written leaves no private key behind.
  fake::fail("WriteFile", ERROR_WRITE_FAULT).on(u"C:\\Keys\\b.pub");
  EXPECT_EQ(run({u"keygen", u"C:\\Keys\\b.pem", u"C:\\Keys\\b.pub"}), 1);
  EXPECT_EQ(fake::read_tree(u"C:\\Keys"), before);
}

TEST_F(PublishTest, AFeedHoldsEachContentOnceByItsDigestAndTheSignedManifest) {
  ASSERT_EQ(publish(u"2.0.1"), 0) << fake::stderr_text();
  EXPECT_EQ(fake::stdout_text(),
            "{\"result\":\"published\",\"version\":\"2.0.1\",\"channel\":\"stable\",\"files\":6,\"copied\":5,"
            "\"bytes_copied\":26}\n");
  const Manifest m = checked_manifest();
  EXPECT_EQ(m.version, "2.0.1");
  std::vector<std::u16string> paths;
  for (const ManifestFile& f : m.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"bin\\core.dll", u"bin\\sub\\same.dat", u"data\\same.dat",
                                                u"empty.txt", u"mirn.exe", u"update.exe"}));
  fake::Tree files;
  for (const char* content : {"core 2", "shared", "", "app 2", "updater 2"}) {
    files.push_back(fake::utf16(hex_of(content) + "=" + content));
  }
  std::sort(files.begin(), files.end());
  fake::Tree held = fake::read_tree(std::u16string(kFeed) + u"\\files");
  std::sort(held.begin(), held.end());
  for (auto& line : files) {
    if (line.back() == u'=') line.pop_back();  // read_tree shows no "=" for an empty file
  }
  EXPECT_EQ(held, files);

  // The signature is renamed into place before the manifest, the manifest
  // last of all.
  const auto renamed = [] {
    std::vector<std::u16string> targets;
    for (const fake::Call& c : fake::log()) {
      if (c.name == "MoveFileExW") targets.push_back(c.other);
    }
    return targets;
  };
  const std::vector<std::u16string> moves = renamed();
  ASSERT_GE(moves.size(), 2u);
  EXPECT_TRUE(moves[moves.size() - 2].ends_with(u"\\stable.json.sig")) << fake::utf8(moves[moves.size() - 2]);
  EXPECT_TRUE(moves.back().ends_with(u"\\stable.json")) << fake::utf8(moves.back());

  // Again: nothing copied, renamed or written.
  const fake::Tree feed = fake::read_tree(kFeed);
  fake::clear_log();
  ASSERT_EQ(publish(u"2.0.1"), 0) << fake::stderr_text();
  EXPECT_EQ(fake::stdout_text(),
            "{\"result\":\"unchanged\",\"version\":\"2.0.1\",\"channel\":\"stable\",\"files\":6,\"copied\":0,"
            "\"bytes_copied\":0}\n");
  EXPECT_EQ(fake::count("MoveFileExW"), 0u);
  for (const fake::Call& c : fake::log()) {
    EXPECT_FALSE(c.name == "WriteFile" && c.subject.find(u"Feed") != std::u16string::npos) << fake::utf8(c.subject);
  }
  EXPECT_EQ(fake::read_tree(kFeed), feed);
}

TEST_F(PublishTest, ANextVersionAddsWhatChangedAndKeepsEveryOlderFile) {
  ASSERT_EQ(publish(u"2.0"), 0) << fake::stderr_text();
  const std::u16string old_core = std::u16string(kFeed) + u"\\files\\" + fake::utf16(hex_of("core 2"));
  fake::make_file(std::u16string(kBuild) + u"\\bin\\core.dll", "core 3");
  fake::make_file(std::u16string(kBuild) + u"\\bin\\new.dll", "new 3");
  // The same version with other files is refused, the manifest as it was.
  const std::string manifest = fake::content(std::u16string(kFeed) + u"\\stable.json").value();
  EXPECT_EQ(publish(u"2.0.0"), 1);
  EXPECT_NE(fake::stderr_text().find("(os error 183)"), std::string::npos) << fake::stderr_text();
  EXPECT_EQ(fake::content(std::u16string(kFeed) + u"\\stable.json"), manifest);

  ASSERT_EQ(publish(u"2.1"), 0) << fake::stderr_text();
  // The signature of 2.1 first, then that of 2.0, for a reader who took
  // the manifest before the rename.
  const std::string signatures = fake::content(std::u16string(kFeed) + u"\\stable.json.sig").value();
  const auto lines = signature_lines(signatures);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(verify_manifest_signature(manifest, lines[1], public_line).ok());
  EXPECT_NE(fake::stdout_text().find("\"copied\":2,\"bytes_copied\":11}"), std::string::npos) << fake::stdout_text();
  EXPECT_EQ(checked_manifest().version, "2.1");
  EXPECT_EQ(fake::content(old_core), "core 2");
  // Another channel beside it.
  ASSERT_EQ(publish(u"2.2", u"beta-1"), 0) << fake::stderr_text();
  EXPECT_EQ(checked_manifest(u"beta-1").version, "2.2");
  EXPECT_EQ(checked_manifest().version, "2.1");
}

TEST_F(PublishTest, RefusesWhatNoFetchCouldInstallAndLeavesTheFeedAlone) {
  struct Case {
    const char* name;
    fake::Tree extra;  // added to the build folder
    DWORD code;
  };
  const Case cases[] = {
      {"a directory link", {u"linked->C:\\Keys"}, ERROR_REPARSE_POINT_ENCOUNTERED},
      {"a file link", {u"bin\\linked.dll~>C:\\Keys\\feed.pub"}, ERROR_REPARSE_POINT_ENCOUNTERED},
      {"a staged name", {u"bin\\_new_core.dll=x"}, ERROR_INVALID_NAME},
      {"the kit's folder", {u"_update_kit\\journal=x"}, ERROR_ACCESS_DENIED},
      {"a temporary name of the kit's", {u"_stage_0123456789abcdef.tmp=x"}, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    fake::make_tree(kBuild, c.extra);
    EXPECT_EQ(publish(u"2.0"), 1) << c.name;
    EXPECT_NE(fake::stderr_text().find("(os error " + std::to_string(c.code) + ")"), std::string::npos)
        << c.name << ": " << fake::stderr_text();
    EXPECT_FALSE(fake::exists(kFeed)) << c.name;
    const std::string line = fake::utf8(c.extra.front());
    fake::remove(std::u16string(kBuild) + u"\\" + fake::utf16(line.substr(0, line.find_first_of("\\=-~"))));
  }
  // Versions and channels of another form are a wrong command line.
  for (const char16_t* version : {u"v2", u"2.0-beta", u"2..0", u"02.0", u""}) {
    EXPECT_EQ(publish(version), 2) << fake::utf8(version);
  }
  for (const char16_t* channel : {u"", u"..", u"a/b", u"a\\b", u".hidden", u"con", u"NUL", u"st able", u"\u00e9"}) {
    EXPECT_EQ(publish(u"2.0", channel), 2) << fake::utf8(channel);
  }
  // A feed in the build folder would publish itself.
  for (const std::u16string feed : {std::u16string(kBuild), std::u16string(kBuild) + u"\\feed"}) {
    EXPECT_EQ(run({u"publish", kBuild, feed, u"--version", u"2.0", u"--key", kKey}), 1) << fake::utf8(feed);
    EXPECT_NE(fake::stderr_text().find("(os error 87)"), std::string::npos) << fake::stderr_text();
  }
  EXPECT_FALSE(fake::exists(std::u16string(kBuild) + u"\\feed"));
  // A key file that holds no private key.
  EXPECT_EQ(run({u"publish", kBuild, kFeed, u"--version", u"2.0", u"--key", kPublic}), 1);
  EXPECT_NE(fake::stderr_text().find("the key file C:\\Keys\\feed.pub"), std::string::npos) << fake::stderr_text();
  EXPECT_FALSE(fake::exists(kFeed));
}

// Every call of a publish over an earlier version failing in turn: the
// channel's manifest is the old one or the new one, signed, with all its
// files, and no temporary file is left; a publish without the fault then
// succeeds.
TEST_F(PublishTest, APublishFailingAtAnyCallNeverShowsAManifestWithoutItsFiles) {
  ASSERT_EQ(publish(u"1.0"), 0) << fake::stderr_text();
  fake::make_file(std::u16string(kBuild) + u"\\bin\\core.dll", "core 3");
  fake::make_file(std::u16string(kBuild) + u"\\bin\\new.dll", "new 3");
  const auto start = fake::save_file_system();
  fake::clear_log();
  ASSERT_EQ(publish(u"2.0"), 0) << fake::stderr_text();
  const std::vector<fake::Call> calls = fake::log();
  fake::restore_file_system(*start);
  std::size_t swept = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& name = calls[i].name;
    if (name == "CloseHandle" || name == "FindClose" || name.starts_with("BCryptDestroy") ||
        name.starts_with("BCryptClose")) {
      continue;
    }
    unsigned nth = 0;
    for (std::size_t k = 0; k <= i; ++k) nth += calls[k].name == name && calls[k].subject == calls[i].subject;
    fake::clear_faults();
    fake::fail(name, ERROR_ACCESS_DENIED).on(calls[i].subject).at(nth);
    const int status = publish(u"2.0");
    fake::clear_faults();
    const std::string version = checked_manifest().version;
    EXPECT_TRUE(status == 0 ? version == "2.0" : version == "1.0" || version == "2.0")
        << name << " #" << nth << ": " << status << " " << version;
    for (const std::u16string& entry : fake::list(std::u16string(kFeed) + u"\\files")) {
      EXPECT_FALSE(entry.ends_with(u".tmp")) << name << " #" << nth;
    }
    for (const std::u16string& entry : fake::list(kFeed)) {
      EXPECT_FALSE(entry.ends_with(u".tmp")) << name << " #" << nth;
    }
    ASSERT_EQ(publish(u"2.0"), 0) << name << " #" << nth << ": " << fake::stderr_text();
    EXPECT_EQ(checked_manifest().version, "2.0");
    fake::restore_file_system(*start);
    ++swept;
  }
  EXPECT_GT(swept, 20u);
}

}  // namespace
