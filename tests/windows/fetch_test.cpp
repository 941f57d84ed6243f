// update-stage.exe fetch against nginx under Wine: a feed that publish made
// from a 1.0 and a 2.0 build folder (changed, added, dropped and unchanged
// files, a subfolder), fetched into an install of 1.0 and handed over
// watched; and every feed that must be refused, refused with its code and
// nothing staged.
#include "tests/windows/web_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using Tree = std::map<std::wstring, std::string>;

// Every file below `dir` (its relative path and content), without the
// kit's folder and the test's own files (the log, the stand-in's record).
void read_tree(const std::wstring& dir, const std::wstring& prefix, Tree& out) {
  for (const std::wstring& name : harness::list_dir(dir)) {
    const std::wstring relative = prefix.empty() ? name : prefix + L"\\" + name;
    if (relative == L"_update_kit" || relative == L"update.log" || relative == L"record") continue;
    // The watched hand-over's copy of the command, which goes after it.
    if (relative.starts_with(watched::kWatcherStart)) continue;
    const std::wstring path = harness::join(dir, name);
    if (harness::is_directory(path)) {
      read_tree(path, relative, out);
    } else {
      out[relative] = harness::read_file(path).value_or("<unreadable>");
    }
  }
}
Tree tree_of(const std::wstring& dir) {
  Tree t;
  read_tree(dir, L"", t);
  return t;
}

// The staged files, temporary files and pending records below `dir`.
std::vector<std::wstring> staged_in(const std::wstring& dir) {
  std::vector<std::wstring> out;
  for (const auto& [path, content] : tree_of(dir)) {
    const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    if (name.starts_with(L"_new_") || name.starts_with(L"_stage_") || name == L"update.exe.next") out.push_back(path);
  }
  for (const std::wstring& name : harness::list_dir(harness::join(dir, L"_update_kit\\pending"))) out.push_back(name);
  return out;
}

bool write_tree(const std::wstring& dir, const Tree& files) {
  for (const auto& [path, content] : files) {
    const std::wstring full = harness::join(dir, path);
    if (!harness::make_dirs(full.substr(0, full.find_last_of(L'\\'))) || !harness::write_file(full, content)) {
      return false;
    }
  }
  return true;
}

// How the command names a code in its line.
std::string os_error(DWORD code) { return "(os error " + std::to_string(static_cast<std::int32_t>(code)) + ")"; }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w_.ok() && builds_.ok() && feeds_.ok());
    // The install's programs are in both builds, unchanged.
    const Tree programs = {{L"update.exe", *w_.install().read(L"update.exe")},
                           {L"mirn.exe", *w_.install().read(L"mirn.exe")},
                           {L"update-stage.exe", *w_.install().read(L"update-stage.exe")}};
    v1_ = programs;
    v1_.insert({{L"same.txt", "same in both"},
                {L"changed.txt", "changed: 1.0"},
                {L"dropped.txt", "only in 1.0"},
                {L"sub\\deep.txt", "deep 1.0"}});
    v2_ = programs;
    v2_.insert({{L"same.txt", "same in both"},
                {L"changed.txt", "changed: 2.0, longer"},
                {L"added.txt", "new in 2.0"},
                {L"sub\\deep.txt", "deep 2.0"},
                {L"sub\\new\\more.txt", "more in 2.0"}});
    ASSERT_TRUE(write_tree(builds_.path(L"1.0"), v1_) && write_tree(builds_.path(L"2.0"), v2_));
    ASSERT_TRUE(write_tree(w_.install().dir(), v1_));
    ASSERT_TRUE(w_.install().write(L"user.dat", "the user's own"));

    ASSERT_EQ(
        w_.command(L"keygen " + arg(builds_.path(L"private.pem")) + L" " + arg(builds_.path(L"public.txt"))).exit_code,
        0u);
    ASSERT_EQ(
        w_.command(L"keygen " + arg(builds_.path(L"other.pem")) + L" " + arg(builds_.path(L"other.txt"))).exit_code,
        0u);
    key_ = harness::widen(trimmed(builds_.read(L"public.txt").value_or("")));
    other_key_ = harness::widen(trimmed(builds_.read(L"other.txt").value_or("")));
    ASSERT_FALSE(key_.empty());
    // 1.0 published, its manifest kept aside (a replay later), then 2.0.
    ASSERT_EQ(publish(L"1.0", feeds_.path(L"feed")).exit_code, 0u);
    ASSERT_TRUE(harness::make_dirs(feeds_.path(L"old")));
    ASSERT_TRUE(CopyFileW(feeds_.path(L"feed\\stable.json").c_str(), feeds_.path(L"old\\stable.json").c_str(), FALSE));
    ASSERT_TRUE(
        CopyFileW(feeds_.path(L"feed\\stable.json.sig").c_str(), feeds_.path(L"old\\stable.json.sig").c_str(), FALSE));
    server_.emplace(feeds_.dir(), "    location /old/files/ { alias " +
                                      linux_shell::unix_path(feeds_.path(L"feed\\files")).value_or("") + "/; }\n");
    if (!server_->running()) GTEST_SKIP() << server_->why_not();
  }

  static std::wstring arg(const std::wstring& s) { return linux_shell::argument(s); }

  harness::RunResult publish(const std::wstring& version, const std::wstring& feed) {
    return w_.command(L"publish " + arg(builds_.path(version)) + L" " + arg(feed) + L" --version " + version +
                      L" --key " + arg(builds_.path(L"private.pem")));
  }
  harness::RunResult fetch(const std::wstring& feed, const std::wstring& key, const std::wstring& extra = {}) {
    return w_.command(L"fetch " + arg(w_.install().dir()) + L" " + server_->url(L"/" + feed) + L" --key " + key +
                      extra);
  }

  // The number of GETs of files/ since the log had `from` lines.
  std::map<std::string, std::size_t> file_gets(std::size_t from = 0) {
    std::map<std::string, std::size_t> out;
    const auto log = server_->access_log();
    for (std::size_t i = from; i < log.size(); ++i) {
      const std::size_t at = log[i].find("/files/");
      if (at != std::string::npos) ++out[log[i].substr(at + 7, 64)];
    }
    return out;
  }

  watched::WatchedInstall w_;
  harness::InstallDir builds_{web::scratch_options()};
  harness::InstallDir feeds_{web::scratch_options()};
  Tree v1_, v2_;
  std::wstring key_, other_key_;
  std::optional<web::Nginx> server_;
};

TEST_F(FetchTest, From1To2OnlyWhatChangedComesAndTheHandOverInstallsExactly2) {
  // The install is 1.0 already: nothing to download, 1.0 recorded.
  harness::RunResult first = fetch(L"old", key_);
  ASSERT_EQ(first.exit_code, 0u) << first.err;
  EXPECT_NE(first.out.find("\"files_fetched\":0"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\"files_kept\":7"), std::string::npos) << first.out;
  EXPECT_TRUE(file_gets().empty());

  ASSERT_EQ(publish(L"2.0", feeds_.path(L"feed")).exit_code, 0u);
  const std::size_t before = server_->access_log().size();
  const auto started = std::chrono::steady_clock::now();
  harness::RunResult second = fetch(L"feed", key_);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(second.exit_code, 0u) << second.err;
  std::printf("fetch 1.0 -> 2.0: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_NE(second.out.find("\"result\":\"staged\",\"version\":\"2.0\",\"files_fetched\":4"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("\"files_dropped\":1"), std::string::npos) << second.out;
  // Only the changed and added files, each once.
  const auto gets = file_gets(before);
  EXPECT_EQ(gets.size(), 4u);
  for (const auto& [file, n] : gets) EXPECT_EQ(n, 1u) << file;
  // The same fetch again: all staged already, nothing downloaded.
  const std::size_t again_from = server_->access_log().size();
  harness::RunResult again = fetch(L"feed", key_);
  ASSERT_EQ(again.exit_code, 0u) << again.err;
  EXPECT_NE(again.out.find("\"files_fetched\":0"), std::string::npos) << again.out;
  EXPECT_TRUE(file_gets(again_from).empty());

  ASSERT_EQ(w_.command(L"check " + arg(w_.install().dir()) + L" mirn.exe").exit_code, 0u);
  const harness::RunResult handed = w_.hand_over();
  ASSERT_EQ(handed.exit_code, 0u) << handed.err;
  ASSERT_TRUE(w_.wait_for_end());
  Tree expected = v2_;
  expected[L"user.dat"] = "the user's own";
  const Tree after = tree_of(w_.install().dir());
  std::vector<std::wstring> names, expected_names;
  for (const auto& [name, content] : after) names.push_back(name);
  for (const auto& [name, content] : expected) expected_names.push_back(name);
  EXPECT_EQ(names, expected_names);
  EXPECT_TRUE(after == expected) << "the same names, other contents";

  // 2.0 is installed: the same version is up to date, the old one refused.
  harness::RunResult current = fetch(L"feed", key_);
  EXPECT_EQ(current.exit_code, 0u) << current.err;
  EXPECT_NE(current.out.find("\"result\":\"up-to-date\""), std::string::npos) << current.out;
  harness::RunResult replayed = fetch(L"old", key_);
  EXPECT_EQ(replayed.exit_code, 1u);
  EXPECT_NE(replayed.err.find(os_error(1150)), std::string::npos) << replayed.err;
  EXPECT_TRUE(staged_in(w_.install().dir()).empty());
}

// A feed made wrong in one way (from the published 2.0), its code, and
// nothing staged.
TEST_F(FetchTest, EveryWrongFeedIsRefusedWithItsCodeAndNothingStaged) {
  ASSERT_EQ(publish(L"2.0", feeds_.path(L"feed")).exit_code, 0u);
  const std::string manifest = *harness::read_file(feeds_.path(L"feed\\stable.json"));
  const std::string signature = *harness::read_file(feeds_.path(L"feed\\stable.json.sig"));
  const auto sign = [&](const std::wstring& dir) {
    const auto pem = linux_shell::unix_path(builds_.path(L"private.pem"));
    const auto d = linux_shell::unix_path(feeds_.path(dir));
    return linux_shell::run("cd " + linux_shell::shell_word(*d) + " && openssl dgst -sha256 -sign " +
                            linux_shell::shell_word(*pem) + " stable.json | base64 -w0 > stable.json.sig") == 0;
  };
  const auto variant = [&](const std::wstring& dir, const std::string& m, const std::string& sig, bool signed_anew) {
    const std::wstring files = feeds_.path(dir + L"\\files");
    if (!harness::make_dirs(files) || !linux_shell::copy_contents(feeds_.path(L"feed\\files"), files)) return false;
    if (!harness::write_file(feeds_.path(dir + L"\\stable.json"), m)) return false;
    if (signed_anew) return sign(dir);
    return sig.empty() || harness::write_file(feeds_.path(dir + L"\\stable.json.sig"), sig);
  };
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  std::string bad_sig = signature;
  bad_sig[10] = bad_sig[10] == 'A' ? 'B' : 'A';
  const std::string changed_size = "\"size\":" + std::to_string(v2_[L"changed.txt"].size());
  ASSERT_NE(manifest.find(changed_size), std::string::npos) << manifest;
  ASSERT_TRUE(variant(L"tampered", replaced(manifest, "2.0", "2.1"), signature, false));
  ASSERT_TRUE(variant(L"badsig", manifest, bad_sig, false));
  ASSERT_TRUE(variant(L"nosig", manifest, "", false));
  ASSERT_TRUE(variant(L"escape", replaced(manifest, "\"added.txt\"", "\"..\\\\added.txt\""), "", true));
  ASSERT_TRUE(variant(L"short",
                      replaced(manifest, changed_size, "\"size\":" + std::to_string(v2_[L"changed.txt"].size() - 1)),
                      "", true));
  // A file of the server with other bytes of the same size.
  ASSERT_TRUE(variant(L"otherbytes", manifest, signature, false));
  std::string hex;
  for (const std::wstring& name : harness::list_dir(feeds_.path(L"otherbytes\\files"))) {
    if (harness::read_file(feeds_.path(L"otherbytes\\files\\" + name)) == v2_[L"changed.txt"]) {
      hex = harness::utf8(name);
      ASSERT_TRUE(harness::write_file(feeds_.path(L"otherbytes\\files\\" + name),
                                      std::string(v2_[L"changed.txt"].size(), 'x')));
    }
  }
  ASSERT_FALSE(hex.empty());

  struct Case {
    const wchar_t* feed;
    bool other_key;
    DWORD code;
  };
  const Case cases[] = {
      {L"tampered", false, 0x80096010},
      {L"badsig", false, 0x80096010},
      {L"nosig", false, 0x800B0100},
      {L"feed", true, 0x80096010},
      {L"escape", false, ERROR_BAD_PATHNAME},
      {L"short", false, 223},
      {L"otherbytes", false, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(harness::utf8(c.feed) + (c.other_key ? " with another key" : ""));
    const std::size_t before = server_->access_log().size();
    const harness::RunResult r = fetch(c.feed, c.other_key ? other_key_ : key_);
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_NE(r.err.find(os_error(c.code)), std::string::npos) << r.err;
    const auto gets = file_gets(before);
    EXPECT_TRUE(staged_in(w_.install().dir()).empty());
    // Refused before any file is asked for, but for the files themselves.
    if (c.code == ERROR_INVALID_DATA) {
      EXPECT_EQ(gets.count(hex), 1u);
    } else if (c.code != 223) {
      EXPECT_TRUE(gets.empty());
    }
    // Whatever was staged whole is the next try's; start each case bare.
    w_.command(L"discard " + arg(w_.install().dir()));
  }
}

// A fetch killed while a large file comes in leaves the files staged whole
// before and no part of that one staged; the next fetch reuses those and
// the update installs whole.
TEST_F(FetchTest, AFetchKilledPartWayResumesAndTheUpdateInstallsWhole) {
  Tree v3 = v2_;
  std::string big(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  v3[L"big.bin"] = big;
  ASSERT_TRUE(write_tree(builds_.path(L"3.0"), v3));
  ASSERT_TRUE(w_.install().write(L"big.bin", "the old big file"));
  // 1.0 recorded as installed (its dropped file is then known).
  ASSERT_EQ(fetch(L"old", key_).exit_code, 0u);
  ASSERT_EQ(publish(L"3.0", feeds_.path(L"feed")).exit_code, 0u);

  // Through a proxy that stops answering 512 KiB into each file.
  web::FaultProxy proxy(server_->port(), "stall", 512 * 1024, 100);
  ASSERT_TRUE(proxy.running());
  const std::wstring line =
      L"update-stage.exe fetch " + arg(w_.install().dir()) + L" " + proxy.url(L"/feed") + L" --key " + key_;
  const harness::Handle out = child::open_for_child(L"NUL", true);
  child::Process fetching =
      child::start(harness::built_beside(L"update-stage.exe"), line, {nullptr, out.get(), out.get()});
  ASSERT_TRUE(fetching.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(w_.install().has(L"_new_changed.txt") && w_.install().has(L"sub\\_new_deep.txt"))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the small files were never staged";
    Sleep(20);
  }
  Sleep(200);
  ASSERT_TRUE(fetching.kill());
  EXPECT_FALSE(w_.install().has(L"_new_big.bin"));
  EXPECT_EQ(w_.install().read(L"_new_changed.txt"), v3[L"changed.txt"]);

  const harness::RunResult again = fetch(L"feed", key_);
  ASSERT_EQ(again.exit_code, 0u) << again.err;
  // Only the large file again: the replacements staged and the new files
  // downloaded before the kill are reused.
  EXPECT_NE(again.out.find("\"files_fetched\":1,\"bytes_fetched\":8388608,"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\"files_reused\":4"), std::string::npos) << again.out;
  ASSERT_EQ(w_.command(L"check " + arg(w_.install().dir()) + L" mirn.exe").exit_code, 0u);
  ASSERT_EQ(w_.hand_over().exit_code, 0u);
  ASSERT_TRUE(w_.wait_for_end());
  Tree after = tree_of(w_.install().dir());
  // The killed fetch's temporary file: never installed, discarded later.
  std::erase_if(after, [](const auto& entry) { return entry.first.find(L"_stage_") != std::wstring::npos; });
  Tree expected = v3;
  expected[L"user.dat"] = "the user's own";
  EXPECT_EQ(after.size(), expected.size());
  EXPECT_TRUE(after == expected);
}

// A connection cut in the middle of a large file: the fetch asks for the
// rest with a range and stages it whole.
TEST_F(FetchTest, AConnectionCutMidFileIsResumedFromWhereItStopped) {
  Tree v3 = v2_;
  std::string big(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 40503u) >> 7);
  v3[L"big.bin"] = big;
  ASSERT_TRUE(write_tree(builds_.path(L"3.0"), v3));
  ASSERT_TRUE(w_.install().write(L"big.bin", "the old big file"));
  ASSERT_EQ(publish(L"3.0", feeds_.path(L"feed")).exit_code, 0u);
  // Every connection that asks for something is cut 3 MiB into its body.
  web::FaultProxy proxy(server_->port(), "cut", 3 * 1024 * 1024, 100);
  ASSERT_TRUE(proxy.running());
  const harness::RunResult r =
      w_.command(L"fetch " + arg(w_.install().dir()) + L" " + proxy.url(L"/feed") + L" --key " + key_);
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(w_.install().read(L"_new_big.bin"), big);
  std::size_t ranges = 0;
  for (const std::string& line : server_->access_log()) {
    if (line.find("/files/") != std::string::npos && line.find("\"bytes=") != std::string::npos) ++ranges;
  }
  // 8 MiB in pieces of at most 3 MiB: two requests or more from a byte on.
  EXPECT_GE(ranges, 2u);
}

// A fetch while a watched update of the install runs changes nothing.
TEST_F(FetchTest, AFetchWhileAWatchedUpdateRunsIsBusy) {
  ASSERT_EQ(publish(L"2.0", feeds_.path(L"feed")).exit_code, 0u);
  // The install lock as the watcher holds it: the hand-over of an update
  // whose updater waits on a held file.
  const harness::Handle held(
      CreateFileW(w_.install().path(L"same.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(
      w_.command(L"stage " + arg(w_.install().dir()) + L" same.txt " + arg(w_.install().path(L"user.dat"))).exit_code,
      0u);
  ASSERT_EQ(w_.hand_over().exit_code, 0u);
  ASSERT_TRUE(harness::wait_for_text(w_.log(), "same.txt", std::chrono::seconds(20)));
  const harness::RunResult busy = fetch(L"feed", key_);
  EXPECT_EQ(busy.exit_code, 1u);
  EXPECT_NE(busy.err.find(os_error(ERROR_BUSY)), std::string::npos) << busy.err;
  EXPECT_FALSE(w_.install().has(L"_new_changed.txt"));
  const_cast<harness::Handle&>(held).reset();
  EXPECT_TRUE(w_.wait_for_end(std::chrono::milliseconds(60000)));
}

}  // namespace
