// Downloads on the in-memory Windows, against its web server
// (tests/host/fake_http.h): URLs taken apart, a small file into memory, a
// file into a stage with every way a server or network fails it, and
// several files at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/api/kit.h"
#include "client/fetch/download.h"
#include "client/fetch/url.h"
#include "tests/host/fake_http.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

const char16_t* const kApp = u"C:\\App";
const char16_t* const kCoreUrl = u"http://feed.test:80/files/core";
// The fake clock counts in 100 ns ticks, so 1 ms is 10,000 of them and a 100 ms pause is recorded
// as 1,000,000.
constexpr std::int64_t kTicksPerMs = 10'000;

// fake::sha256 gives 32 raw bytes in a string. std::copy checks no bounds, so Digest must have
// room for all of them.
Digest digest_of(std::string_view content) {
  const std::string d = fake::sha256(content);
  Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// 40 bytes, each different, so that a byte out of place shows.
std::string content() {
  std::string s;
  // Runs from 'A' (65) to 'h' (104), so each byte stays below 128 and the cast cannot turn one
  // negative.
  for (int i = 0; i < 40; ++i) s += static_cast<char>('A' + i);
  return s;
}

// URLs: each text, taken apart or refused.
struct UrlCase {
  std::u16string_view text;
  DWORD code;  // 0: taken
  bool secure;
  std::u16string_view host;
  unsigned port;
  std::u16string_view object;
};

// Accepted rows pin the defaults: port 80 or 443 by scheme, the object "/" when there is no path,
// and a "/" put before a bare query. The host keeps its case, and an IPv6 host keeps its brackets.
// Ports 0 and 65536 fix both ends of the allowed range.
TEST(FetchUrl, IsTakenApartOrRefusedByItsTextAlone) {
  const UrlCase cases[] = {
      {u"http://example.com/feed", 0, false, u"example.com", 80, u"/feed"},
      {u"HTTPS://Example.com", 0, true, u"Example.com", 443, u"/"},
      {u"http://127.0.0.1:8080/a/b?x=1", 0, false, u"127.0.0.1", 8080, u"/a/b?x=1"},
      {u"http://h?x", 0, false, u"h", 80, u"/?x"},
      {u"https://[::1]:4443/f", 0, true, u"[::1]", 4443, u"/f"},
      {u"https://[::1]/f", 0, true, u"[::1]", 443, u"/f"},
      {u"ftp://example.com/", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, false, {}, 0, {}},
      {u"example.com/feed", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, false, {}, 0, {}},
      {u"http:///feed", ERROR_WINHTTP_INVALID_URL, false, {}, 0, {}},
      {u"http://:80/feed", ERROR_WINHTTP_INVALID_URL, false, {}, 0, {}},
      {u"http://h:0/", ERROR_WINHTTP_INVALID_URL, false, {}, 0, {}},
      {u"http://h:65536/", ERROR_WINHTTP_INVALID_URL, false, {}, 0, {}},
      {u"http://h:8x/", ERROR_WINHTTP_INVALID_URL, false, {}, 0, {}},
      {u"http://h:/", ERROR_WINHTTP_INVALID_URL, false, {}, 0, {}},
      {u"http://user@h/", ERROR_WINHTTP_INVALID_URL, false, {}, 0, {}},
      {u"http://h/a b", ERROR_WINHTTP_INVALID_URL, false, {}, 0, {}},
      {u"http://h/a#top", ERROR_WINHTTP_INVALID_URL, false, {}, 0, {}},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(fake::utf8(c.text));
    const auto url = parse_url(c.text);
    // A refused row has no Url to read, so only its code is compared; its remaining columns are
    // fillers.
    if (c.code != 0) {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error().code, static_cast<std::int32_t>(c.code));
      continue;
    }
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->object, c.object);
  }
  // The feed's last path part counts as a folder even without a closing slash, and its query is
  // dropped: "/releases?token=1" with "stable.json" gives "/releases/stable.json". The next two
  // lines check that a slash already there is not doubled, neither after "/releases/" nor after
  // the bare "/".
  const Url feed = parse_url(u"http://h/releases?token=1").value();
  EXPECT_EQ(url_in_folder(feed, u"stable.json").object, u"/releases/stable.json");
  EXPECT_EQ(url_in_folder(parse_url(u"http://h/releases/").value(), u"files/ab").object, u"/releases/files/ab");
  EXPECT_EQ(url_in_folder(parse_url(u"http://h").value(), u"stable.json").object, u"/stable.json");
}

class FetchDownloadTest : public FakeWorldTest {
 protected:
  // The base class comes first because it gives the fresh world that the tree is then made in. A
  // test that calls fake::reset() loses the tree and must make it again, while control_ lies
  // outside that world and keeps its settings. The fixed 100 ms pause lets tests compare exact
  // pause lengths.
  void SetUp() override {
    FakeWorldTest::SetUp();
    make_tree(kApp, {u"update.exe=updater", u"core.dll=old core"});
    control_.retry_pause_ms = 100;
  }

  // Each call opens a new session and moves it out to the caller. Passed as a temporary it closes
  // at the end of that statement, so the handle counts taken afterwards do not include it.
  HttpSession session() { return std::move(HttpSession::open(default_timeouts()).value()); }

  // Downloads `kCoreUrl` into a stage of core.dll: the code.
  DWORD stage_core(std::string_view expected) {
    update_stage* stage = nullptr;
    if (const DWORD code = kit::stage_begin(kApp, u"core.dll", &stage)) return code;
    // Both the size and the digest come from `expected`, not from what the server holds. A test
    // makes a mismatch by serving a different body: 39 bytes against an expected 40, or 40 wrong
    // ones.
    return download_to_stage(session(), parse_url(kCoreUrl).value(), expected.size(), digest_of(expected), stage,
                             control_);
  }

  // The install directory holds only its own files: nothing staged, no
  // temporary file left.
  void expect_nothing_staged() {
    // Compares the whole listing with its contents, so a changed core.dll shows here as well as a
    // leftover file.
    EXPECT_EQ(read_tree(kApp), (fake::Tree{u"update.exe=updater", u"core.dll=old core"}));
  }

  // The offset each request asked to start from, in order. It is what the client asked for, not
  // what the server sent: a server that ignores ranges still shows {0, 30} here after a cut at
  // byte 30.
  std::vector<std::uint64_t> froms() {
    std::vector<std::uint64_t> out;
    for (const auto& r : fake::http_requests()) out.push_back(r.from);
    return out;
  }

  DownloadControl control_ = default_control();
};

TEST_F(FetchDownloadTest, TheSessionTakesTheSystemsProxySettingsAndTheKitsTimeouts) {
  {
    const HttpSession s = session();
    EXPECT_NE(fake::log_text().find("WinHttpOpen update-client access=4"), std::string::npos) << fake::log_text();
  }
  EXPECT_EQ(fake::http_timeouts(), (std::pair<int, int>{15'000, 30'000}));
  // Before Windows 8.1: the registry's settings.
  fake::set_http_no_automatic_proxy(true);
  // Without this the count below would include the open made by the first session. The two opens
  // it expects both belong to the second one: the refused automatic setting, then the fallback.
  fake::clear_log();
  const HttpSession s = session();
  EXPECT_EQ(fake::count("WinHttpOpen"), 2u);
  EXPECT_NE(fake::log_text().find("WinHttpOpen update-client access=0"), std::string::npos) << fake::log_text();
}

TEST_F(FetchDownloadTest, ASmallFileComesIntoMemoryWithinItsLimit) {
  const Url url = parse_url(u"http://feed.test:80/stable.json").value();
  // This body is exactly 17 bytes long, so the download below also proves that a file as long as
  // the limit is accepted.
  fake::serve(u"http://feed.test:80/stable.json", {.body = "{\"version\":\"2.0\"}"});
  EXPECT_EQ(download_to_memory(session(), url, 17, control_).value(), "{\"version\":\"2.0\"}");
  // One byte over the limit, announced or not: refused at once, not tried again.
  for (const bool announce : {true, false}) {
    // With announce false the size is not known beforehand, so the excess can only be noticed from
    // the bytes as they arrive.
    fake::serve(u"http://feed.test:80/stable.json", {.body = std::string(18, 'x'), .announce = announce});
    fake::clear_log();
    const auto over = download_to_memory(session(), url, 17, control_);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code, static_cast<std::int32_t>(kErrorFileTooLarge));
    EXPECT_EQ(fake::count("WinHttpSendRequest"), 1u);
  }
}

// What each kind of server gives, after how many requests.
struct ServerCase {
  const char* name;
  fake::HttpFile file;
  DWORD code;
  std::size_t requests;
};

TEST_F(FetchDownloadTest, AServerThatFailsGivesAClearCodeAndNothingStaged) {
  const std::string body = content();
  // The last column tells lasting failures from passing ones. A missing or forbidden file and
  // wrong content end after one request, while server errors and silence use up all
  // kDownloadTries. The row with other bytes has the right length, so only its digest can give it
  // away.
  const ServerCase cases[] = {
      {"not found", {.status = 404, .body = "gone"}, ERROR_FILE_NOT_FOUND, 1},
      {"gone", {.status = 410, .body = "gone"}, ERROR_FILE_NOT_FOUND, 1},
      {"forbidden", {.status = 403, .body = "no"}, kErrorBadNetResp, 1},
      {"server error every time", {.body = body, .failures = 100}, kErrorBadNetResp, kDownloadTries},
      {"silent from the start", {.body = body, .stall_after = 0}, ERROR_WINHTTP_TIMEOUT, kDownloadTries},
      {"sends more than the file", {.body = body, .extra = "!"}, kErrorFileTooLarge, 1},
      {"announces the file's size and sends more",
       {.body = body, .announced = body.size(), .extra = "!"},
       kErrorFileTooLarge,
       1},
      {"sends more without announcing it", {.body = body, .announce = false, .extra = "!!"}, kErrorFileTooLarge, 1},
      {"has less than the file", {.body = body.substr(1)}, ERROR_INVALID_DATA, 1},
      {"has other bytes", {.body = std::string(body.size(), 'x')}, ERROR_INVALID_DATA, 1},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own world, or the requests of earlier rows would add to the count checked
    // below.
    fake::reset();
    make_tree(kApp, {u"update.exe=updater", u"core.dll=old core"});
    fake::serve(kCoreUrl, c.file);
    EXPECT_EQ(stage_core(body), c.code);
    EXPECT_EQ(fake::http_requests().size(), c.requests);
    expect_nothing_staged();
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

TEST_F(FetchDownloadTest, AConnectionCutAfterAnyByteIsResumedFromThatByte) {
  const std::string body = content();
  // Both ends are included: 0 cuts before the first byte and 40 after the last.
  for (std::uint64_t cut = 0; cut <= body.size(); ++cut) {
    // When ranges are ignored the second response starts again at byte 0, so the bytes already
    // written have to be skipped. Writing them twice would show in the content check.
    for (const bool ranges : {true, false}) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + (ranges ? " bytes" : " bytes, ranges ignored"));
      fake::reset();
      make_tree(kApp, {u"update.exe=updater", u"core.dll=old core"});
      fake::serve(kCoreUrl, {.body = body, .ranges = ranges, .cuts = 1, .cut_after = cut});
      ASSERT_EQ(stage_core(body), 0u);
      EXPECT_EQ(fake::content(u"C:\\App\\_new_core.dll"), body);
      // A cut at the very end loses nothing: the whole file came in.
      const std::vector<std::uint64_t> expected =
          cut == body.size() ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{0, cut};
      EXPECT_EQ(froms(), expected);
    }
  }
}

TEST_F(FetchDownloadTest, RetriesPauseLongerEachTimeAndStartAgainAfterProgress) {
  const std::string body = content();
  // Three cuts without a byte, then the file: three pauses, each doubled.
  fake::serve(kCoreUrl, {.body = body, .cuts = 3, .cut_after = 0});
  ASSERT_EQ(stage_core(body), 0u);
  // The file takes four requests, with one pause between each two of them.
  EXPECT_EQ(fake::pauses(), (std::vector<std::int64_t>{100 * kTicksPerMs, 200 * kTicksPerMs, 400 * kTicksPerMs}));
  // A connection cut every 5 bytes: each try brings bytes, so it goes on
  // past the tries, and each pause is the first one again.
  fake::reset();
  make_tree(kApp, {u"update.exe=updater", u"core.dll=old core"});
  std::vector<std::uint64_t> expected;
  // Gives 0, 5, ... 35, eight requests. The last one brings bytes 35 to 39 and completes the file,
  // so its cut calls for no ninth request and only seven pauses are expected.
  for (std::uint64_t from = 0; from < body.size(); from += 5) expected.push_back(from);
  // Each response is cut 5 bytes into its body.
  fake::HttpFile cut_often{.body = body, .cuts = 100, .cut_after = 5};
  fake::serve(kCoreUrl, cut_often);
  ASSERT_EQ(stage_core(body), 0u);
  EXPECT_EQ(froms(), expected);
  EXPECT_EQ(fake::pauses(), std::vector<std::int64_t>(expected.size() - 1, 100 * kTicksPerMs));
  EXPECT_EQ(fake::content(u"C:\\App\\_new_core.dll"), body);
}

TEST_F(FetchDownloadTest, AServerErrorOnceIsTriedAgain) {
  const std::string body = content();
  fake::serve(kCoreUrl, {.body = body, .failures = 2, .failure_status = 503});
  ASSERT_EQ(stage_core(body), 0u);
  // All three requests start at 0: the body of an error response must not count as bytes of the
  // file.
  EXPECT_EQ(froms(), (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST_F(FetchDownloadTest, AStallPartWayIsResumedWhereTheBytesStopped) {
  const std::string body = content();
  // Silent after 16 bytes of every response: each try brings 16 more.
  fake::serve(kCoreUrl, {.body = body, .stall_after = 16});
  ASSERT_EQ(stage_core(body), 0u);
  // The responses bring 16, 16 and 8 bytes. The third has fewer than 16 left to send, so it ends
  // before the silence would begin.
  EXPECT_EQ(froms(), (std::vector<std::uint64_t>{0, 16, 32}));
}

TEST_F(FetchDownloadTest, ProgressCountsEachByteOnceAndCancelLeavesNothing) {
  const std::string body = content();
  std::uint64_t seen = 0;
  auto count = [&](std::uint64_t n) { seen += n; };
  control_.received = count;
  // Ranges ignored: the bytes sent again are not counted again.
  fake::serve(kCoreUrl, {.body = body, .ranges = false, .cuts = 1, .cut_after = 30});
  ASSERT_EQ(stage_core(body), 0u);
  // The server sends 30 bytes and then all 40 again, 70 in total, but the callback must add up to
  // 40.
  EXPECT_EQ(seen, body.size());

  // The reset does not touch control_, so the counting callback set above stays in place until it
  // is replaced further down.
  fake::reset();
  make_tree(kApp, {u"update.exe=updater", u"core.dll=old core"});
  fake::serve(kCoreUrl, {.body = body, .cuts = 1, .cut_after = 20});
  // Cancelled while the download runs: at the retry.
  bool cancel = false;
  auto cancelled = [&] { return cancel; };
  // Raising the flag from the progress callback makes sure that bytes have already arrived when
  // the cancel comes. The cut after 20 bytes then leads to the retry at which it is noticed.
  auto cancel_now = [&](std::uint64_t) { cancel = true; };
  control_.cancelled = cancelled;
  control_.received = cancel_now;
  EXPECT_EQ(stage_core(body), ERROR_CANCELLED);
  expect_nothing_staged();
}

TEST_F(FetchDownloadTest, EveryFailingCallLeavesNoHandleAndNoStage) {
  const std::string body = content();
  const char* const calls[] = {"WinHttpConnect",         "WinHttpOpenRequest",  "WinHttpSendRequest",
                               "WinHttpReceiveResponse", "WinHttpQueryHeaders", "WinHttpReadData"};
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    fake::reset();
    make_tree(kApp, {u"update.exe=updater", u"core.dll=old core"});
    fake::serve(kCoreUrl, {.body = body});
    // The rule must come after the reset, which clears all rules. It fails every matching call, so
    // a retry meets the same error and cannot turn the result into a success.
    fake::fail(call, ERROR_NOT_ENOUGH_MEMORY).always();
    EXPECT_EQ(stage_core(body), ERROR_NOT_ENOUGH_MEMORY);
    expect_nothing_staged();
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

TEST_F(FetchDownloadTest, SeveralFilesStopAtTheFirstFailure) {
  const std::string body = content();
  make_tree(kApp, {u"a.dll=old a", u"b.dll=old b"});
  fake::serve(u"http://feed.test:80/a", {.body = "new a"});
  fake::serve(u"http://feed.test:80/core", {.status = 404});
  fake::serve(u"http://feed.test:80/b", {.body = "new b"});
  auto job = [&](const char16_t* target, const char16_t* url, std::string_view expected) {
    static_cast<void>(target);
    return DownloadJob{parse_url(url).value(), expected.size(), digest_of(expected)};
  };
  const std::vector<DownloadJob> jobs = {job(u"a.dll", u"http://feed.test:80/a", "new a"),
                                         job(u"core.dll", u"http://feed.test:80/core", body),
                                         job(u"b.dll", u"http://feed.test:80/b", "new b")};
  // Matched to `jobs` by index, because `begin` receives only the job's number. Both lists must
  // keep the same order, or a file would be staged under another one's name.
  const char16_t* const targets[] = {u"a.dll", u"core.dll", u"b.dll"};
  auto begin = [&](std::size_t i, update_stage** stage) { return kit::stage_begin(kApp, targets[i], stage); };
  std::vector<DWORD> done;
  // Four threads asked for: the in-memory Windows runs each new one to its end at once.
  EXPECT_EQ(download_all(session(), jobs, 4, control_, begin, &done), ERROR_FILE_NOT_FOUND);
  // One code per job, in job order: finished, failed, and never begun. The call itself returns the
  // real failure, not the ERROR_CANCELLED of the job skipped because of it.
  EXPECT_EQ(done, (std::vector<DWORD>{0, ERROR_FILE_NOT_FOUND, ERROR_CANCELLED}));
  // A file that was completely staged before the failure stays staged; download_all does not undo
  // it.
  EXPECT_EQ(fake::content(u"C:\\App\\_new_a.dll"), "new a");
  EXPECT_FALSE(fake::exists(u"C:\\App\\_new_b.dll"));
  // No request at all shows that b.dll was never started, rather than started and then given up.
  EXPECT_EQ(fake::http_request_count(u"http://feed.test:80/b"), 0u);
}

}  // namespace
