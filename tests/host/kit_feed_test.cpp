// The signed feed's pure parts: versions, the manifest's JSON (hostile
// input included), base64, the keys' and signatures' DER against what
// OpenSSL writes, and the signature's round trip through the in-memory
// bcrypt.dll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/feed/base64.h"
#include "client/feed/json.h"
#include "client/feed/keys.h"
#include "client/feed/manifest.h"
#include "client/feed/signature.h"
#include "client/feed/version.h"
#include "client/platform/platform.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

constexpr const char* kZeros = "0000000000000000000000000000000000000000000000000000000000000000";

// A key made by `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256`, the same key as
// `openssl ec` writes it (SEC1), its public line (`openssl ec -pubout -outform DER | base64 -w0`)
// and `openssl dgst -sha256 -sign` of "hello".
constexpr const char* kOpensslPkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgUOvYsdgW0XpZg/Xq\n"
    "+rpTYzpqQncEj+DT+lFZjR5Y3/2hRANCAAShsXE++PwZp1Lswr7MpdltZ/dyU8TM\n"
    "nfCsW1122SQgcgKYoikBXGu0yRTWUwzh7qA12iYP/JKon9UUyhXgHKP5\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kOpensslSec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIFDr2LHYFtF6WYP16vq6U2M6akJ3BI/g0/pRWY0eWN/9oAoGCCqGSM49\n"
    "AwEHoUQDQgAEobFxPvj8GadS7MK+zKXZbWf3clPEzJ3wrFtddtkkIHICmKIpAVxr\n"
    "tMkU1lMM4e6gNdomD/ySqJ/VFMoV4Byj+Q==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr const char* kOpensslPublicLine =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEobFxPvj8GadS7MK+zKXZbWf3clPEzJ3wrFtddtkkIHICmKIpAVxrtMkU1lMM4e6gNdomD/"
    "ySqJ/VFMoV4Byj+Q==";
constexpr const char* kOpensslSignature =
    "MEUCIQCcF45o0NtDCH+GGGAReSXgEqKnS8K0bYRs5lWN6FhLDgIgR6IOW5sbyicKsrzfJxwkhVhw8M4sWE5ZIL7r37ojS3g=";

DWORD code_of(const Error& e) { return static_cast<DWORD>(e.code); }

TEST(FeedVersion, DottedNumbersAloneAreVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1", true},
      {"2.0.1", true},
      {"0.0.0", true},
      {"1.2.3.4.5.6.7.8", true},
      {"999999999.1", true},
      {"", false},
      {"1.", false},
      {".1", false},
      {"1..2", false},
      {"01.2", false},
      {"1.02", false},
      {"v1.2", false},
      {"1.2-beta", false},
      {"1.2 ", false},
      {" 1.2", false},
      {"+1", false},
      {"-1", false},
      {"1.2.3.4.5.6.7.8.9", false},
      {"1000000000", false},
      {"1,2", false},
      {"\xef\xbc\x91", false},  // a full-width digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text).ok(), c.ok) << c.text;
  EXPECT_EQ(parse_version("1.02").error().code, static_cast<int>(ERROR_INVALID_DATA));
}

TEST(FeedVersion, PartsCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1}, {"1.2.9", "1.2.10", -1}, {"2.0", "1.99.99", 1}, {"1.2", "1.2.0", 0},
      {"1.2.0.1", "1.2", 1},  {"10", "9", 1},          {"1.0.0", "1", 0},     {"0.1", "0.0.99", 1},
  };
  for (const Case& c : cases) {
    const int order = compare_versions(parse_version(c.a).value(), parse_version(c.b).value());
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " against " << c.b;
  }
}

std::string file_entry(const std::string& path, const std::string& size = "1", const std::string& sha = kZeros) {
  return "{\"path\":\"" + path + "\",\"size\":" + size + ",\"sha256\":\"" + sha + "\"}";
}
std::string manifest_text(const std::string& files, const std::string& version = "\"2.0.1\"",
                          const std::string& format = "1") {
  return "{\"format\":" + format + ",\"version\":" + version + ",\"files\":[" + files + "]}";
}

TEST(FeedManifest, ReadsTheFormatAndIgnoresUnknownMembers) {
  const std::string sha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const std::string text =
      " {\"format\":1,\"extra\":{\"nested\":[1,2,{\"x\":null}]},\"version\":\"2.0.1\",\"files\":["
      "{\"path\":\"bin\\\\core.dll\",\"size\":123,\"sha256\":\"" +
      sha +
      "\",\"mode\":\"x\"},"
      "{\"size\":9007199254740991,\"sha256\":\"" +
      sha + "\",\"path\":\"update.exe\"},{\"path\":\"\\u00e9t\\u00e9\\\\\\ud83d\\ude00.txt\",\"size\":0,\"sha256\":\"" +
      sha + "\"}],\"released\":\"2027-01-04\"}\r\n";
  auto m = read_manifest(text);
  ASSERT_TRUE(m.ok()) << m.error().code;
  EXPECT_EQ(m->version, "2.0.1");
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[0].path, u"bin\\core.dll");
  EXPECT_EQ(m->files[0].size, 123u);
  EXPECT_EQ(digest_hex(m->files[0].sha256), sha);
  EXPECT_EQ(m->files[1].path, u"update.exe");  // the next updater
  EXPECT_EQ(m->files[1].size, 9007199254740991u);
  EXPECT_EQ(m->files[2].path, u"\u00e9t\u00e9\\\U0001F600.txt");
  // What the kit writes it reads back as it was.
  auto again = read_manifest(write_manifest(*m));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *m);
}

TEST(FeedManifest, WritesOneLineOfTheDocumentedForm) {
  Manifest m;
  m.version = "2.0.1";
  m.files.push_back({u"bin\\core.dll", 123, {}});
  m.files[0].sha256[31] = 0xAB;
  EXPECT_EQ(write_manifest(m),
            "{\"format\":1,\"version\":\"2.0.1\",\"files\":[{\"path\":\"bin\\\\core.dll\",\"size\":123,\"sha256\":"
            "\"00000000000000000000000000000000000000000000000000000000000000ab\"}]}\n");
}

TEST(FeedManifest, RefusesHostileAndMalformedManifests) {
  struct Case {
    const char* name;
    std::string text;
    DWORD code;
  };
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string many_members = [] {
    std::string s = "{\"format\":1,\"version\":\"1\",\"files\":[],";
    for (int i = 0; i < 20000; ++i) s += "\"m" + std::to_string(i) + "\":0,";
    return s + "\"m0\":1}";
  }();
  const Case cases[] = {
      {"empty", "", ERROR_INVALID_DATA},
      {"not an object", "[1]", ERROR_INVALID_DATA},
      {"a byte order mark", "\xef\xbb\xbf" + manifest_text(""), ERROR_INVALID_DATA},
      {"trailing bytes", manifest_text("") + "x", ERROR_INVALID_DATA},
      {"two documents", manifest_text("") + manifest_text(""), ERROR_INVALID_DATA},
      {"a trailing comma", manifest_text(file_entry("a") + ","), ERROR_INVALID_DATA},
      {"a comment", "/*x*/" + manifest_text(""), ERROR_INVALID_DATA},
      {"cut short", manifest_text(file_entry("a")).substr(0, 40), ERROR_INVALID_DATA},
      {"nested too deep", deep, ERROR_INVALID_DATA},
      {"a member twice", many_members, ERROR_INVALID_DATA},
      {"the version twice", "{\"format\":1,\"version\":\"1\",\"version\":\"9\",\"files\":[]}", ERROR_INVALID_DATA},
      {"no format", "{\"version\":\"1\",\"files\":[]}", ERROR_INVALID_DATA},
      {"format as text", manifest_text("", "\"1\"", "\"1\""), ERROR_INVALID_DATA},
      {"format 2", manifest_text("", "\"1\"", "2"), ERROR_REVISION_MISMATCH},
      {"format 1.0", manifest_text("", "\"1\"", "1.0"), ERROR_REVISION_MISMATCH},
      {"no version", "{\"format\":1,\"files\":[]}", ERROR_INVALID_DATA},
      {"a version of words", manifest_text("", "\"latest\""), ERROR_INVALID_DATA},
      {"a version as a number", manifest_text("", "2"), ERROR_INVALID_DATA},
      {"no files", "{\"format\":1,\"version\":\"1\"}", ERROR_INVALID_DATA},
      {"files as an object", "{\"format\":1,\"version\":\"1\",\"files\":{}}", ERROR_INVALID_DATA},
      {"a file as text", manifest_text("\"a\""), ERROR_INVALID_DATA},
      {"no path", manifest_text("{\"size\":1,\"sha256\":\"" + std::string(kZeros) + "\"}"), ERROR_INVALID_DATA},
      {"no size", manifest_text("{\"path\":\"a\",\"sha256\":\"" + std::string(kZeros) + "\"}"), ERROR_INVALID_DATA},
      {"a negative size", manifest_text(file_entry("a", "-1")), ERROR_INVALID_DATA},
      {"a fraction", manifest_text(file_entry("a", "1.5")), ERROR_INVALID_DATA},
      {"an exponent", manifest_text(file_entry("a", "1e3")), ERROR_INVALID_DATA},
      {"a leading zero", manifest_text(file_entry("a", "01")), ERROR_INVALID_DATA},
      {"a size past 2^53", manifest_text(file_entry("a", "9007199254740992")), ERROR_INVALID_DATA},
      {"a size as text", manifest_text(file_entry("a", "\"1\"")), ERROR_INVALID_DATA},
      {"a digest too short", manifest_text(file_entry("a", "1", "00")), ERROR_INVALID_DATA},
      {"an uppercase digest", manifest_text(file_entry("a", "1", std::string(63, '0') + "A")), ERROR_INVALID_DATA},
      {"a digest not hex", manifest_text(file_entry("a", "1", std::string(63, '0') + "g")), ERROR_INVALID_DATA},
      {"a path that escapes", manifest_text(file_entry("..\\\\evil.dll")), ERROR_BAD_PATHNAME},
      {"a path within that escapes", manifest_text(file_entry("bin\\\\..\\\\..\\\\x")), ERROR_BAD_PATHNAME},
      {"a rooted path", manifest_text(file_entry("\\\\Windows\\\\x.dll")), ERROR_BAD_PATHNAME},
      {"a drive", manifest_text(file_entry("C:\\\\x.dll")), ERROR_BAD_PATHNAME},
      {"a UNC path", manifest_text(file_entry("\\\\\\\\server\\\\share\\\\x")), ERROR_BAD_PATHNAME},
      {"a drive-relative path", manifest_text(file_entry("C:x.dll")), ERROR_BAD_PATHNAME},
      {"a stream", manifest_text(file_entry("a.dll:stream")), ERROR_INVALID_NAME},
      {"forward slashes", manifest_text(file_entry("bin/core.dll")), ERROR_BAD_PATHNAME},
      {"an empty piece", manifest_text(file_entry("bin\\\\\\\\core.dll")), ERROR_BAD_PATHNAME},
      {"an empty path", manifest_text(file_entry("")), ERROR_BAD_PATHNAME},
      {"a device name", manifest_text(file_entry("bin\\\\nul.txt")), ERROR_INVALID_NAME},
      {"the staging prefix", manifest_text(file_entry("_new_core.dll")), ERROR_INVALID_NAME},
      {"the kit's folder", manifest_text(file_entry("_update_kit\\\\journal")), ERROR_ACCESS_DENIED},
      {"a NUL in a path", manifest_text(file_entry("a\\u0000b")), ERROR_INVALID_NAME},
      {"a control character raw", manifest_text(file_entry("a\tb")), ERROR_INVALID_DATA},
      {"invalid UTF-8", manifest_text(file_entry("a\xff")), ERROR_INVALID_DATA},
      {"an overlong UTF-8 slash", manifest_text(file_entry("a\xc0\xaf")), ERROR_INVALID_DATA},
      {"an escaped lone surrogate", manifest_text(file_entry("a\\ud800")), ERROR_INVALID_DATA},
      {"a path too long",
       manifest_text(file_entry(std::string(200, 'a') + "\\\\" + std::string(200, 'b') + "\\\\" +
                                std::string(200, 'c') + "\\\\" + std::string(200, 'd') + "\\\\" +
                                std::string(200, 'e') + "\\\\" + std::string(200, 'f'))),
       ERROR_INVALID_DATA},
      {"a piece too long", manifest_text(file_entry(std::string(256, 'a'))), ERROR_FILENAME_EXCED_RANGE},
      {"a path twice", manifest_text(file_entry("bin\\\\a.dll") + "," + file_entry("BIN\\\\A.DLL")),
       ERROR_INVALID_DATA},
      {"a file that is a folder of another", manifest_text(file_entry("bin") + "," + file_entry("bin\\\\a.dll")),
       ERROR_INVALID_DATA},
      {"too large", manifest_text("") + std::string(kMaxManifestBytes, ' '), ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    auto m = read_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(code_of(m.error()), c.code) << c.name;
  }
}

TEST(FeedManifest, HoldsItsLimits) {
  std::string files;
  for (std::size_t i = 0; i < kMaxManifestFiles; ++i)
    files += (i == 0 ? "" : ",") + file_entry("f" + std::to_string(i));
  auto m = read_manifest(manifest_text(files));
  ASSERT_TRUE(m.ok()) << m.error().code;
  EXPECT_EQ(m->files.size(), kMaxManifestFiles);
  files += "," + file_entry("one more");
  EXPECT_EQ(code_of(read_manifest(manifest_text(files)).error()), ERROR_INVALID_DATA);
  // The longest path, kMaxManifestPathUnits units, and one more.
  std::string path;
  std::size_t units = 0;
  while (units + 201 < kMaxManifestPathUnits) {
    path += std::string(200, 'p') + "\\\\";
    units += 201;
  }
  path += std::string(kMaxManifestPathUnits - units, 'q');
  EXPECT_TRUE(read_manifest(manifest_text(file_entry(path))).ok());
  EXPECT_EQ(code_of(read_manifest(manifest_text(file_entry(path + "q"))).error()), ERROR_INVALID_DATA);
}

TEST(FeedBase64, EncodesAndRefusesEveryOtherText) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xFB, 0xFF, 0xBF}, "+/+/"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", " Zm9v", "-_-_", "Zm=v"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(trim_ascii_space(" \r\nZm9v\r\n"), "Zm9v");
}

TEST(FeedKeys, ReadsWhatOpensslWritesAndWritesItTheSame) {
  auto pkcs8 = read_private_key_pem(kOpensslPkcs8);
  ASSERT_TRUE(pkcs8.ok());
  auto sec1 = read_private_key_pem(kOpensslSec1);
  ASSERT_TRUE(sec1.ok());
  EXPECT_EQ(pkcs8->d, sec1->d);
  EXPECT_EQ(pkcs8->public_key, sec1->public_key);
  EXPECT_EQ(public_key_line(pkcs8->public_key), kOpensslPublicLine);
  EXPECT_EQ(private_key_pem(*pkcs8), kOpensslPkcs8);  // byte for byte as `openssl genpkey` writes it
  auto line = read_public_key_line(std::string(kOpensslPublicLine) + "\n");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, pkcs8->public_key);

  const auto der = base64_decode(kOpensslSignature);
  ASSERT_TRUE(der.has_value());
  const auto raw = read_signature_der(*der);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(base64_encode(signature_der(*raw)), kOpensslSignature);
}

TEST(FeedKeys, RefusesOtherKeysAndMalformedDer) {
  // Another curve's public key (secp384r1), a compressed point, cut short.
  const Bytes p256 = base64_decode(kOpensslPublicLine).value();
  Bytes other_curve = p256;
  other_curve[24] = 0x22;  // the curve's last arc
  Bytes compressed = p256;
  compressed[26] = 0x02;
  Bytes long_length = p256;  // the outer length in a longer form than needed
  long_length.insert(long_length.begin() + 1, 0x81);
  for (const Bytes& bad : {other_curve, compressed, Bytes(p256.begin(), p256.end() - 1), long_length}) {
    EXPECT_FALSE(read_public_key_der(bad).has_value());
    EXPECT_EQ(code_of(read_public_key_line(base64_encode(bad)).error()), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(code_of(read_public_key_line("not base64").error()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(code_of(read_public_key_line("").error()), ERROR_INVALID_PARAMETER);

  const std::string pem = kOpensslPkcs8;
  const std::string encrypted =
      "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
      "-----END EC PRIVATE KEY-----\n";
  for (const std::string& bad : {std::string(kOpensslPublicLine), pem.substr(0, pem.size() - 10),
                                 std::string("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED "
                                             "PRIVATE KEY-----\n"),
                                 encrypted}) {
    EXPECT_EQ(code_of(read_private_key_pem(bad).error()), ERROR_INVALID_DATA) << bad;
  }

  const Bytes sig = base64_decode(kOpensslSignature).value();
  struct Case {
    const char* name;
    Bytes der;
  };
  Bytes trailing = sig;
  trailing.push_back(0);
  Bytes padded_r = {0x30, 0x08, 0x02, 0x02, 0x00, 0x01, 0x02, 0x02, 0x00, 0x01};  // zeros not needed
  Bytes negative = {0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x01};
  Bytes zero = {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01};
  Bytes too_long = {0x30, 0x26, 0x02, 0x21, 0x01};  // r of 33 bytes without a sign byte
  too_long.resize(too_long.size() + 32, 0x11);
  too_long.insert(too_long.end(), {0x02, 0x01, 0x01});
  const Case cases[] = {{"bytes after it", trailing},
                        {"cut short", Bytes(sig.begin(), sig.end() - 1)},
                        {"a padded integer", padded_r},
                        {"a negative integer", negative},
                        {"a zero", zero},
                        {"an integer too long", too_long},
                        {"nothing", {}}};
  for (const Case& c : cases) EXPECT_FALSE(read_signature_der(c.der).has_value()) << c.name;
  EXPECT_TRUE(read_signature_der(Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x7F}).has_value());
}

class FeedSignatureTest : public FakeWorldTest {};

TEST_F(FeedSignatureTest, AManifestSignedVerifiesAndAChangedOneDoesNot) {
  auto key = generate_key();
  ASSERT_TRUE(key.ok());
  const std::string line = public_key_line(key->public_key);
  const std::string manifest = manifest_text(file_entry("a"));
  auto signature = sign_manifest(manifest, *key);
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(verify_manifest_signature(manifest, *signature, line).ok());
  EXPECT_TRUE(verify_manifest_signature(manifest, *signature + "\r\n", line + "\n").ok());

  // A `.sig` of several lines verifies when one of them does.
  auto other_manifest = sign_manifest(manifest + " ", *key);
  ASSERT_TRUE(other_manifest.ok());
  EXPECT_TRUE(verify_manifest_signature(manifest, *other_manifest + "\n" + *signature + "\n", line).ok());
  EXPECT_TRUE(verify_manifest_signature(manifest, *signature + "\n" + *other_manifest, line).ok());
  EXPECT_EQ(code_of(verify_manifest_signature(manifest, *other_manifest + "\n", line).error()), kBadSignature);
  std::string five;
  for (int i = 0; i < 5; ++i) five += *signature + "\n";
  EXPECT_EQ(code_of(verify_manifest_signature(manifest, five, line).error()), kBadSignature);

  // The key written as PEM and read back signs alike.
  auto reread = read_private_key_pem(private_key_pem(*key));
  ASSERT_TRUE(reread.ok());
  EXPECT_TRUE(verify_manifest_signature(manifest, sign_manifest(manifest, *reread).value(), line).ok());

  std::string changed = manifest;
  changed[changed.size() / 2] ^= 1;
  auto other = generate_key();
  ASSERT_TRUE(other.ok());
  Bytes cut = base64_decode(*signature).value();
  cut.pop_back();
  struct Case {
    const char* name;
    std::string manifest, signature, line;
    DWORD code;
  };
  const Case cases[] = {
      {"a byte of the manifest changed", changed, *signature, line, kBadSignature},
      {"a byte appended", manifest + " ", *signature, line, kBadSignature},
      {"another key", manifest, *signature, public_key_line(other->public_key), kBadSignature},
      {"a signature that is no base64", manifest, "!!!!", line, kBadSignature},
      {"a signature cut short", manifest, base64_encode(cut), line, kBadSignature},
      {"an empty signature", manifest, "", line, kBadSignature},
      {"a key line that is no key", manifest, *signature, "AAAA", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    const Status s = verify_manifest_signature(c.manifest, c.signature, c.line);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(code_of(s.error()), c.code) << c.name;
  }
}

TEST_F(FeedSignatureTest, ABcryptFailureIsItsOwnCodeNotABadDigest) {
  auto key = generate_key();
  ASSERT_TRUE(key.ok());
  const std::string manifest = manifest_text("");
  const std::string signature = sign_manifest(manifest, *key).value();
  fake::fail("BCryptImportKeyPair", ERROR_NOT_ENOUGH_MEMORY);
  const Status s = verify_manifest_signature(manifest, signature, public_key_line(key->public_key));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(code_of(s.error()), kBadSignature);
}

}  // namespace
