// The signed feed against OpenSSL, with the real bcrypt.dll: a key made by
// update-stage.exe keygen that OpenSSL reads (and derives the same public
// line from), a key and a signature made by OpenSSL that the kit takes,
// and a feed published twice from a small build folder, whose signature
// OpenSSL verifies and a changed byte of which the kit refuses.
//
// client/feed/signature.h comes before <windows.h> (as client/api/kit.h in
// client/api/api.cpp), whose macros would take over its names.
#include "client/feed/manifest.h"
#include "client/feed/signature.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <string>

#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"

namespace {

using harness::InstallDir;

// The Linux shell's view of a file of the work folder, as a shell word.
std::string unix_word(const std::wstring& path) {
  return linux_shell::shell_word(linux_shell::unix_path(path).value());
}

std::string trimmed(std::optional<std::string> text) {
  return text ? std::string(trim_ascii_space(*text)) : std::string("(missing)");
}

// The DACL of a file in SDDL, empty when it cannot be read.
std::wstring dacl_of(const std::wstring& path) {
  DWORD needed = 0;
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::string buffer(needed, '\0');
  if (needed == 0 || !GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed)) {
    return {};
  }
  LPWSTR sddl = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &sddl, nullptr)) {
    return {};
  }
  std::wstring text = sddl;
  LocalFree(sddl);
  return text;
}

class KitFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!linux_shell::available()) GTEST_SKIP() << "OpenSSL runs on the Linux side, under Wine";
    if (linux_shell::run("command -v openssl") != 0) GTEST_SKIP() << "no openssl (scripts/setup.sh installs it)";
    ASSERT_TRUE(work.ok());
  }

  harness::RunResult stage(const std::wstring& arguments) {
    return harness::run(harness::built_beside(L"update-stage.exe"), L"update-stage " + arguments);
  }
  std::wstring arg(std::wstring_view relative) const { return linux_shell::argument(work.path(relative)); }
  // A shell command run in the work folder: 0 when it succeeded.
  std::optional<int> sh(const std::string& command) {
    return linux_shell::run("cd " + unix_word(work.dir()) + " && " + command);
  }

  InstallDir work{harness::InstallOptions{.with_updater = false}};
};

TEST_F(KitFeed, KeygenWritesAKeyThatOpensslReadsAndNoFileTwice) {
  harness::RunResult r = stage(L"keygen " + arg(L"feed.pem") + L" " + arg(L"feed.pub"));
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const std::string line = trimmed(work.read(L"feed.pub"));
  EXPECT_NE(r.out.find("\"public_key\":\"" + line + "\""), std::string::npos) << r.out;
  // The command of the guide, and OpenSSL's generic one.
  ASSERT_EQ(sh("openssl ec -in feed.pem -pubout -outform DER 2>/dev/null | base64 -w0 > ec.txt"), 0);
  ASSERT_EQ(sh("openssl pkey -in feed.pem -pubout -outform DER | base64 -w0 > pkey.txt"), 0);
  EXPECT_EQ(trimmed(work.read(L"ec.txt")), line);
  EXPECT_EQ(trimmed(work.read(L"pkey.txt")), line);
  ASSERT_EQ(sh("openssl pkey -in feed.pem -noout -text > text.txt"), 0);
  EXPECT_NE(trimmed(work.read(L"text.txt")).find("NIST CURVE: P-256"), std::string::npos)
      << trimmed(work.read(L"text.txt"));

  // Only its maker may open the private key: one entry, full access for
  // the user's own SID. (Under Wine the DACL shown is made up from the
  // Linux file's mode, which Wine set from the entries: SYSTEM's is added,
  // and no one else's is there, as a plain file's "everyone" is.)
  ASSERT_TRUE(work.write(L"plain.txt", "x"));
  const std::wstring key_dacl = dacl_of(work.path(L"feed.pem"));
  const std::wstring plain_dacl = dacl_of(work.path(L"plain.txt"));
  EXPECT_NE(key_dacl.find(L"(A;;FA;;;S-1-5-"), std::wstring::npos) << harness::utf8(key_dacl);
  for (const wchar_t* other : {L";;;WD)", L";;;BU)", L";;;AU)", L";;;BG)"}) {
    EXPECT_EQ(key_dacl.find(other), std::wstring::npos) << harness::utf8(key_dacl);
  }
  if (harness::under_wine()) {
    EXPECT_NE(key_dacl, plain_dacl);
  } else {
    EXPECT_TRUE(key_dacl.starts_with(L"D:P(A;;FA;;;S-1-5-") && std::count(key_dacl.begin(), key_dacl.end(), L'(') == 1)
        << harness::utf8(key_dacl);
  }

  const std::string pem = work.read(L"feed.pem").value();
  for (const std::wstring& args : {L"keygen " + arg(L"feed.pem") + L" " + arg(L"other.pub"),
                                   L"keygen " + arg(L"other.pem") + L" " + arg(L"feed.pub")}) {
    r = stage(args);
    EXPECT_EQ(r.exit_code, 1u) << harness::utf8(args);
    EXPECT_TRUE(r.err.ends_with("(os error 80)\n")) << r.err;
  }
  EXPECT_EQ(work.read(L"feed.pem"), pem);
  EXPECT_FALSE(work.has(L"other.pem"));
  EXPECT_FALSE(work.has(L"other.pub"));
}

TEST_F(KitFeed, AnOpensslKeyAndItsSignatureAreTaken) {
  ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out openssl.pem 2>/dev/null"), 0);
  ASSERT_EQ(sh("openssl ec -in openssl.pem -pubout -outform DER 2>/dev/null | base64 -w0 > openssl.pub"), 0);
  const std::string manifest = "{\"format\":1,\"version\":\"1.0\",\"files\":[]}\n";
  ASSERT_TRUE(work.write(L"m.json", manifest));
  ASSERT_EQ(sh("openssl dgst -sha256 -sign openssl.pem m.json | base64 -w0 > m.json.sig"), 0);
  const std::string line = trimmed(work.read(L"openssl.pub"));
  const std::string signature = trimmed(work.read(L"m.json.sig"));
  EXPECT_TRUE(verify_manifest_signature(manifest, signature, line).ok());
  std::string changed = manifest;
  changed[12] = '2';
  const Status refused = verify_manifest_signature(changed, signature, line);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(static_cast<DWORD>(refused.error().code), kBadSignature);

  // The OpenSSL key signs a feed through publish as well.
  ASSERT_TRUE(work.write(L"build\\update.exe", "updater"));
  const harness::RunResult r =
      stage(L"publish " + arg(L"build") + L" " + arg(L"feed") + L" --version 1.0 --key " + arg(L"openssl.pem"));
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const std::string published = work.read(L"feed\\stable.json").value();
  EXPECT_TRUE(verify_manifest_signature(published, work.read(L"feed\\stable.json.sig").value(), line).ok());
}

TEST_F(KitFeed, PublishTwiceGivesOneContentAddressedFeedThatOpensslVerifies) {
  ASSERT_EQ(stage(L"keygen " + arg(L"feed.pem") + L" " + arg(L"feed.pub")).exit_code, 0u);
  const std::string line = trimmed(work.read(L"feed.pub"));
  ASSERT_TRUE(work.write(L"build\\update.exe", "updater 2"));
  ASSERT_TRUE(work.write(L"build\\mirn.exe", "app 2"));
  ASSERT_TRUE(work.write(L"build\\bin\\core.dll", std::string(3 * 1024 * 1024 + 5, 'c')));
  ASSERT_TRUE(work.write(L"build\\bin\\copy.dll", "app 2"));
  const std::wstring publish =
      L"publish " + arg(L"build") + L" " + arg(L"feed") + L" --version 2.0.1 --key " + arg(L"feed.pem");
  harness::RunResult r = stage(publish);
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out,
            "{\"result\":\"published\",\"version\":\"2.0.1\",\"channel\":\"stable\",\"files\":4,\"copied\":3,"
            "\"bytes_copied\":" +
                std::to_string(3 * 1024 * 1024 + 5 + 9 + 5) + "}\n");
  const std::string manifest = work.read(L"feed\\stable.json").value();
  const std::string signature = work.read(L"feed\\stable.json.sig").value();
  EXPECT_TRUE(verify_manifest_signature(manifest, signature, line).ok());
  // Every content under its own SHA-256, as sha256sum names it.
  auto m = read_manifest(manifest);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->files.size(), 4u);
  EXPECT_EQ(harness::list_dir(work.path(L"feed\\files")).size(), 3u);
  ASSERT_EQ(sh("cd feed/files && for f in *; do [ \"$(sha256sum < \"$f\" | cut -c1-64)\" = \"$f\" ] || exit 1; done"),
            0);

  // OpenSSL verifies the signature with the public line.
  ASSERT_EQ(sh("base64 -d feed.pub > pub.der && head -n1 feed/stable.json.sig | base64 -d > sig.der && "
               "openssl dgst -sha256 -verify pub.der -keyform DER -signature sig.der feed/stable.json > verified.txt"),
            0);
  EXPECT_EQ(trimmed(work.read(L"verified.txt")), "Verified OK");

  // Again: the same feed, nothing copied.
  ASSERT_EQ(sh("ls -l --time-style=+%s.%N -R feed > before.txt"), 0);
  r = stage(publish);
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out,
            "{\"result\":\"unchanged\",\"version\":\"2.0.1\",\"channel\":\"stable\",\"files\":4,\"copied\":0,"
            "\"bytes_copied\":0}\n");
  ASSERT_EQ(sh("ls -l --time-style=+%s.%N -R feed > after.txt"), 0);
  EXPECT_EQ(work.read(L"before.txt"), work.read(L"after.txt"));

  // A changed byte of the manifest: a bad digest, not a read field.
  std::string tampered = manifest;
  tampered[tampered.find("2.0.1") + 4] = '2';
  const Status refused = verify_manifest_signature(tampered, signature, line);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(static_cast<DWORD>(refused.error().code), kBadSignature);
  EXPECT_EQ(static_cast<DWORD>(verify_manifest_signature(manifest, "", line).error().code), kBadSignature);

  // A link in the build folder is refused, the feed left as it was.
  if (harness::make_dir_link(work.path(L"build\\linked"), work.path(L"feed"))) {
    r = stage(L"publish " + arg(L"build") + L" " + arg(L"feed") + L" --version 2.0.2 --key " + arg(L"feed.pem"));
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_TRUE(r.err.ends_with("(os error 4395)\n")) << r.err;
    EXPECT_EQ(work.read(L"feed\\stable.json"), manifest);
    harness::remove_dir_link(work.path(L"build\\linked"));
  }
}

}  // namespace
