// update_fetch on the in-memory Windows: a signed feed on its web server
// fetched into an install, and the fetch stopped after every platform call
// and run again: it leaves only whole stages, and the next fetch reuses
// them and stages the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/api/kit.h"
#include "client/feed/manifest.h"
#include "client/feed/signature.h"
#include "client/fetch/fetch.h"
#include "client/stage/discard.h"
#include "tests/host/fake_http.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

const char16_t* const kApp = u"C:\\App";
const char16_t* const kFeed = u"http://feed.test:80/feed";

Digest digest_of(std::string_view content) {
  const std::string d = fake::sha256(content);
  Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

ManifestFile file_of(std::u16string path, std::string_view content) {
  return {std::move(path), content.size(), digest_of(content)};
}

// The 2.0 release's files and contents.
struct Release {
  std::vector<std::pair<std::u16string, std::string>> files;
};
const Release kV1{{{u"update.exe", "updater"}, {u"a.txt", "a 1.0"}, {u"b.txt", "b both"}, {u"dropped.txt", "gone"}}};
const Release kV2{
    {{u"update.exe", "updater"}, {u"a.txt", "a 2.0, longer"}, {u"b.txt", "b both"}, {u"sub\\c.txt", "c new in 2.0"}}};

Manifest manifest_of(const char* version, const Release& r) {
  Manifest m{version, {}};
  for (const auto& [path, content] : r.files) m.files.push_back(file_of(path, content));
  return m;
}

class FetchUpdateTest : public FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    key_ = generate_key().value();
    scene();
  }

  // The install of 1.0 (recorded as installed) and the feed of 2.0.
  void scene() {
    make_tree(kApp, {u"update.exe=updater", u"a.txt=a 1.0", u"b.txt=b both", u"dropped.txt=gone", u"user.dat=mine"});
    fake::make_file(u"C:\\App\\_update_kit\\installed.json", write_manifest(manifest_of("1.0", kV1)));
    const std::string bytes = write_manifest(manifest_of("2.0", kV2));
    fake::serve(std::u16string(kFeed) + u"/stable.json", {.body = bytes});
    fake::serve(std::u16string(kFeed) + u"/stable.json.sig", {.body = sign_manifest(bytes, key_).value()});
    for (const auto& [path, content] : kV2.files) {
      const std::string hex = digest_hex(digest_of(content));
      fake::serve(std::u16string(kFeed) + u"/files/" + std::u16string(hex.begin(), hex.end()), {.body = content});
    }
  }

  DWORD fetch(FetchOutcome* outcome) {
    FetchRequest request = default_fetch_request();
    request.feed_url = kFeed;
    request.public_key = public_key_line(key_.public_key);
    request.retry_pause_ms = 10;
    return kit::fetch_update(kApp, request, outcome);
  }

  // Every staged file and download below the install is whole: the
  // content its target has in 2.0.
  void expect_only_whole_stages() {
    for (const std::u16string& line : read_tree(kApp)) {
      const std::size_t eq = line.find(u'=');
      if (eq == std::u16string::npos) continue;
      const std::u16string path = line.substr(0, eq);
      const std::string content = fake::utf8(line.substr(eq + 1));
      const std::size_t slash = path.rfind(u'\\');
      const std::u16string name = path.substr(slash == std::u16string::npos ? 0 : slash + 1);
      if (name.starts_with(u"_new_")) {
        const std::u16string target =
            (slash == std::u16string::npos ? u"" : path.substr(0, slash + 1)) + name.substr(5);
        bool found = false;
        for (const auto& [p, c] : kV2.files) found = found || (p == target && c == content);
        EXPECT_TRUE(found) << fake::utf8(line);
      } else if (path.starts_with(u"_update_kit\\downloads\\") && !name.starts_with(u"_stage_")) {
        // (A temporary file of a stopped stage is never taken for a download.)
        EXPECT_EQ(fake::utf16(digest_hex(digest_of(content))), name) << fake::utf8(line);
      }
    }
  }

  EcPrivateKey key_;
};

TEST_F(FetchUpdateTest, StagesWhatDiffersAndRecordsTheDropped) {
  FetchOutcome outcome;
  ASSERT_EQ(fetch(&outcome), 0u) << fake::log_text();
  EXPECT_EQ(outcome.version, "2.0");
  EXPECT_EQ(outcome.files_fetched, 2u);
  EXPECT_EQ(outcome.files_kept, 2u);
  EXPECT_EQ(outcome.files_dropped, 1u);
  EXPECT_EQ(fake::content(u"C:\\App\\_new_a.txt"), "a 2.0, longer");
  EXPECT_TRUE(fake::exists(u"C:\\App\\sub"));
  EXPECT_EQ(kit::check_staged(kApp, u"update.exe", nullptr, 0), 0u);
  // The user's file and the kept ones untouched, the manifest waiting.
  EXPECT_EQ(fake::content(u"C:\\App\\user.dat"), "mine");
  EXPECT_TRUE(fake::exists(u"C:\\App\\_update_kit\\fetched.json"));
  // An installed copy of another size than the manifest's is changed
  // without being read; one of the same size is hashed.
  EXPECT_EQ(fake::count("ReadFile", u"C:\\App\\a.txt"), 0u);
  EXPECT_GT(fake::count("ReadFile", u"C:\\App\\b.txt"), 0u);
  expect_only_whole_stages();
}

TEST_F(FetchUpdateTest, StoppedAfterAnyCallItLeavesWholeStagesAndTheNextFetchFinishes) {
  for (std::size_t stop = 0;; ++stop) {
    SCOPED_TRACE("stopped after " + std::to_string(stop) + " calls");
    fake::reset();
    scene();
    fake::stop_after(stop);
    FetchOutcome outcome;
    bool stopped = false;
    DWORD code = 0;
    try {
      code = fetch(&outcome);
    } catch (const fake::Stopped&) {
      stopped = true;
    }
    // A stop inside a download thread comes back as that thread's code.
    stopped = stopped || code != 0;
    fake::end_process();
    expect_only_whole_stages();
    FetchOutcome again;
    ASSERT_EQ(fetch(&again), 0u);
    EXPECT_EQ(again.files_fetched + again.files_reused, 2u);
    EXPECT_EQ(fake::content(u"C:\\App\\_new_a.txt"), "a 2.0, longer");
    expect_only_whole_stages();
    if (!stopped) break;
    ASSERT_LT(stop, 5000u) << "the fetch never ran to its end";
  }
}

// A discard after a fetch leaves no file of it: no stage, no download in
// the kit's folder, no fetched manifest (which a later watched update would
// record as installed); the installed manifest and the user's files stay.
// A fetch after it starts from nothing.
TEST_F(FetchUpdateTest, ADiscardAfterAFetchLeavesNoFileOfIt) {
  const auto files_of = [] {
    std::vector<std::u16string> files;
    for (const std::u16string& line : read_tree(kApp)) {
      if (line.find(u'=') != std::u16string::npos) files.push_back(line);
    }
    return files;
  };
  const std::vector<std::u16string> before = files_of();
  FetchOutcome outcome;
  ASSERT_EQ(fetch(&outcome), 0u) << fake::log_text();
  ASSERT_TRUE(fake::exists(u"C:\\App\\_update_kit\\fetched.json"));
  ASSERT_NE(files_of(), before);
  DWORD removed = 0;
  EXPECT_EQ(kit::discard_staged(kApp, &removed), 0u);
  EXPECT_EQ(files_of(), before);
  EXPECT_GT(removed, 0u);
  FetchOutcome again;
  ASSERT_EQ(fetch(&again), 0u);
  EXPECT_EQ(again.files_fetched, 2u);
  EXPECT_EQ(again.files_reused, 0u);
}

}  // namespace
