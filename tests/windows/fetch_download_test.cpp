// Downloads into stages against a real web server under Wine: nginx, with
// a proxy of the test's own that cuts or stalls a connection part-way
// (tests/windows/web_server.h), through the kit's own download code and
// the system's WinHTTP.
//
// The kit's headers come before <windows.h> (harness.h), whose macros
// would take their constants' names; below them Windows' own names serve.
#include "client/api/kit.h"
#include "client/fetch/download.h"
#include "client/fetch/url.h"
// Winsock before <windows.h>, which gtest brings in.
#include "tests/windows/web_server.h"

#include <gtest/gtest.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "tests/windows/harness.h"

namespace {

// Checks that a download lands whole in a stage, resumes after a cut connection, and otherwise
// fails with the expected code and no leftovers. The fixture serves one folder through nginx and
// stages into a second; its tests go through stage_big, which opens a session, begins a stage and
// runs the download with the shared control_. Results are judged by the returned code, the install
// folder and nginx's access log, which shows how many requests were made. The TLS test stands
// apart: it downloads to memory, with its own certificate in the root store.
constexpr std::size_t kBigSize = 4 * 1024 * 1024;

// A xorshift generator with a fixed seed, so each run gets the same bytes and a piece put at the
// wrong offset changes the digest. The seed must not be zero, or every byte would be zero.
std::string big_content() {
  std::string s(kBigSize, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

Digest digest_of(const std::string& content) {
  auto hash = Sha256::start();
  EXPECT_TRUE(hash.ok());
  EXPECT_TRUE(hash->add(content.data(), content.size()).ok());
  return hash->finish().value();
}

// Views the string without copying, as wchar_t is 16 bits on Windows. The pointer dies with the
// string, so a temporary may be passed only within the same full expression.
const char16_t* u16(const std::wstring& s) { return reinterpret_cast<const char16_t*>(s.c_str()); }

class FetchDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.ok() && install_.ok());
    ASSERT_TRUE(feed_.mkdir(L"files"));
    ASSERT_TRUE(feed_.write(L"files\\big", big_));
    ASSERT_TRUE(install_.write(L"big.bin", "old"));
    // The exact-match location answers 500 for this one path, whatever the folder holds.
    server_.emplace(feed_.dir(), "    location = /files/broken { return 500; }\n");
    if (!server_->running()) GTEST_SKIP() << server_->why_not();
    // Keeps the cases that use up all their tries short.
    control_.retry_pause_ms = 100;
  }

  // Downloads `url` into a stage of big.bin, `size` bytes with `digest`.
  DWORD stage_big(const std::wstring& url, std::uint64_t size, const Digest& digest,
                  HttpTimeouts timeouts = default_timeouts()) {
    auto session = HttpSession::open(timeouts);
    if (!session.ok()) return static_cast<DWORD>(session.error().code);
    update_stage* stage = nullptr;
    if (const DWORD code = kit::stage_begin(u16(install_.dir()), u"big.bin", &stage)) return code;
    // Nothing here finishes or drops the stage, so that is left to the download: callers expect
    // _new_big.bin after success and only big.bin after failure.
    return download_to_stage(*session, parse_url(u16(url)).value(), size, digest, stage, control_);
  }

  std::vector<std::wstring> install_listing() { return harness::list_dir(install_.dir()); }

  // Declaration order matters: big_digest_ is computed from big_, and server_ is destroyed before
  // feed_, the folder it serves.
  const std::string big_ = big_content();
  const Digest big_digest_ = digest_of(big_);
  harness::InstallDir feed_{web::scratch_options()};
  harness::InstallDir install_{web::scratch_options()};
  std::optional<web::Nginx> server_;
  DownloadControl control_ = default_control();
};

TEST_F(FetchDownloadTest, AFileComesStraightIntoItsStageInOneGet) {
  std::uint64_t seen = 0;
  auto count = [&](std::uint64_t n) { seen += n; };
  // control_ outlives the local that this callback counts into, so no download may run with it
  // after the test body.
  control_.received = count;
  ASSERT_EQ(stage_big(server_->url(L"/files/big"), kBigSize, big_digest_), 0u);
  EXPECT_EQ(install_.read(L"_new_big.bin"), big_);
  EXPECT_EQ(seen, kBigSize);
  // The quoted field is the request's range, "-" when there is none; one line with 200 and all
  // 4194304 bytes rules out a retry or a resume.
  EXPECT_EQ(server_->access_log(), (std::vector<std::string>{"GET /files/big \"-\" 200 " + std::to_string(kBigSize)}));
}

TEST_F(FetchDownloadTest, AConnectionCutPartWayIsResumedWithARange) {
  // Cut after 1 MiB of 4, the first request leaves about 3 MiB for a second one.
  web::FaultProxy proxy(server_->port(), "cut", 1024 * 1024, 1);
  ASSERT_TRUE(proxy.running());
  ASSERT_EQ(stage_big(proxy.url(L"/files/big"), kBigSize, big_digest_), 0u);
  EXPECT_EQ(install_.read(L"_new_big.bin"), big_);
  const std::vector<std::string> log = server_->access_log();
  std::string text;
  for (const std::string& line : log) text += line + "\n";
  // Must stop the test on failure, since the lines below index both entries.
  ASSERT_EQ(log.size(), 2u) << text;
  // The byte count is left unchecked, as how much nginx had sent before the cut can vary.
  EXPECT_TRUE(log[0].starts_with("GET /files/big \"-\" 200 ")) << log[0];
  EXPECT_TRUE(log[1].starts_with("GET /files/big \"bytes=")) << log[1];
  // A 200 here would mean the whole file was sent again instead of the rest.
  EXPECT_NE(log[1].find(" 206 "), std::string::npos) << log[1];
}

// Each failing server: its code, and nothing staged.
TEST_F(FetchDownloadTest, AFailingServerGivesAClearCodeAndNothingStaged) {
  web::FaultProxy stall(server_->port(), "stall", 0, 100);
  ASSERT_TRUE(stall.running());
  std::string tampered = big_;
  // One flipped bit keeps the size right, so only the digest can tell the difference.
  tampered[kBigSize / 2] ^= 1;
  ASSERT_TRUE(feed_.write(L"files\\tampered", tampered));
  struct Case {
    const char* name;
    std::wstring url;
    std::uint64_t size;
    DWORD code;
    std::size_t requests;  // in nginx's log
  };
  // The request count separates final failures from retried ones: a missing file, too many bytes
  // (4194304 where 1000 are expected) or a wrong digest end after one request, while a 500 or a
  // timeout uses every try.
  const Case cases[] = {
      {"missing", server_->url(L"/files/missing"), kBigSize, ERROR_FILE_NOT_FOUND, 1},
      {"server error", server_->url(L"/files/broken"), kBigSize, kErrorBadNetResp, kDownloadTries},
      {"sends more than the file's size", server_->url(L"/files/big"), 1000, kErrorFileTooLarge, 1},
      {"other bytes", server_->url(L"/files/tampered"), kBigSize, ERROR_INVALID_DATA, 1},
      {"stops answering", stall.url(L"/files/big"), kBigSize, win::ERROR_WINHTTP_TIMEOUT, kDownloadTries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across the cases, so each one counts only the lines added since this point.
    const std::size_t before = server_->access_log().size();
    // The digest is that of the untouched content in every case, which is what makes the tampered
    // file fail.
    EXPECT_EQ(stage_big(c.url, c.size, big_digest_, HttpTimeouts{5000, 1000}), c.code);
    // The exact listing also catches a leftover temporary file, and shows that the next case
    // starts from the same folder.
    EXPECT_EQ(install_listing(), std::vector<std::wstring>{L"big.bin"});
    EXPECT_EQ(server_->access_log().size() - before, c.requests);
  }
}

}  // namespace

namespace {

// HTTPS against nginx with a certificate of the test's own, made trusted in
// the Wine prefix's root store for the length of the test. Where WinHTTP
// cannot be made to trust it (Wine's TLS), the test says why and skips: the
// native Windows workflow runs it.
TEST(FetchHttps, AFileComesOverTlsFromATrustedCertificate) {
  if (!linux_shell::available()) GTEST_SKIP() << "needs the Linux side for openssl and nginx";
  harness::InstallDir dir{web::scratch_options()};
  ASSERT_TRUE(dir.ok() && dir.mkdir(L"files") && dir.write(L"files\\small", "over TLS"));
  const std::string d = *linux_shell::unix_path(dir.dir());
  ASSERT_EQ(linux_shell::run("cd " + linux_shell::shell_word(d) +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem"
                             " -out cert.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                             " && openssl x509 -in cert.pem -outform DER -out cert.der"),
            0);
  web::Nginx server(dir.dir(), {},
                    "    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d +
                        "/key.pem;\n"
                        "    ssl_protocols TLSv1.2;\n");
  if (!server.running()) GTEST_SKIP() << server.why_not();
  const std::string der = *dir.read(L"cert.der");
  PCCERT_CONTEXT added = nullptr;
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(root, nullptr);
  // `added` receives the stored certificate's context, which the removal below needs.
  ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                               &added));
  auto session = HttpSession::open(HttpTimeouts{5000, 5000});
  ASSERT_TRUE(session.ok());
  DownloadControl control = default_control();
  // With a single try, a failed handshake is reported at once.
  control.tries = 1;
  const auto got =
      download_to_memory(*session, parse_url(u16(server.https_url(L"/files/small"))).value(), 100, control);
  // Removed before the result is examined, because the skip and the assertion below return from
  // the test. The delete call also frees the context, so it must not be freed again.
  CertDeleteCertificateFromStore(added);
  CertCloseStore(root, 0);
  // Only under Wine does a failure become a skip; elsewhere it falls through to the assertion.
  if (!got.ok() && harness::under_wine()) {
    GTEST_SKIP() << "WinHTTP under Wine does not complete TLS with nginx and a trusted test certificate: code "
                 << got.error().code << "; the HTTPS test runs in the native Windows workflow";
  }
  ASSERT_TRUE(got.ok()) << got.error().code;
  EXPECT_EQ(*got, "over TLS");
}

}  // namespace
