// The guide's C example (examples/gui_app.c, built as gui_app.exe) installed
// as mirn.exe beside the kit's DLL, run as its user would start it, with a
// feed that update-stage.exe publish made from its 1.0 and 2.0 served by
// nginx (tests/windows/web_server.h): its update from the feed, its
// start-up while an update runs, and its start after a failed update. Its
// restart after an update is the example itself, started by the watcher.
#include "tests/windows/web_server.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <map>
#include <string>

#include "client/api/update_client.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using harness::InstallDir;
using std::chrono::milliseconds;
using Tree = std::map<std::wstring, std::string>;

// The feed's address and key that examples/gui_app.c embeds, which the test
// replaces in its copy of the program with its own server's and key.
constexpr std::wstring_view kExampleFeed = L"https://updates.example.com/mirn/";
constexpr std::wstring_view kExampleKey =
    L"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEY8m6siufaGabC2Xjfpi4Ke8VSqmrssYAkZ3+mRm8B0QUt9NB9Ude8CJVYb+"
    L"6mJjDqoiYtPc9LUAa0+"
    L"H1E8DsTg==";

// Replaces the UTF-16 string `from` in `image` with `to` (no longer; the rest
// of its place NUL); false when `from` is not there once.
bool replace_wide(std::string& image, std::wstring_view from, std::wstring_view to) {
  if (to.size() > from.size()) return false;
  const std::string needle(reinterpret_cast<const char*>(from.data()), from.size() * sizeof(wchar_t));
  const std::size_t at = image.find(needle);
  if (at == std::string::npos || image.find(needle, at + 1) != std::string::npos) return false;
  std::string replacement(reinterpret_cast<const char*>(to.data()), to.size() * sizeof(wchar_t));
  replacement.resize(needle.size(), '\0');
  image.replace(at, needle.size(), replacement);
  return true;
}

// Every file below `dir` (its relative path and content), without the
// kit's folder, the log, the stand-in's record and the watcher's copy.
void read_tree(const std::wstring& dir, const std::wstring& prefix, Tree& out) {
  for (const std::wstring& name : harness::list_dir(dir)) {
    const std::wstring relative = prefix.empty() ? name : prefix + L"\\" + name;
    if (relative == L"_update_kit" || relative == L"update.log" || relative == L"record") continue;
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
bool write_tree(const std::wstring& dir, const Tree& files) {
  for (const auto& [path, content] : files) {
    const std::wstring full = harness::join(dir, path);
    if (!harness::make_dirs(full.substr(0, full.find_last_of(L'\\'))) || !harness::write_file(full, content)) {
      return false;
    }
  }
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A watched install whose application is the example (its feed and key
// those of the test), with the DLL beside it and app.dat 1.0; and the feed
// of its 2.0 (app.dat changed, a file added in a new folder), published
// after its 1.0 and served by nginx. The user's own file beside them.
struct ExampleInstall {
  watched::WatchedInstall w;
  InstallDir builds{web::scratch_options()};
  InstallDir feeds{web::scratch_options()};
  std::optional<web::Nginx> server;
  Tree v2;
  std::string why_not;

  // False, with why_not empty when only the server is missing.
  bool set_up() {
    if (!w.ok() || !builds.ok() || !feeds.ok() || !harness::make_dirs(feeds.path(L"feed"))) return fail("no dirs");
    server.emplace(feeds.dir());
    if (!server->running()) return false;
    const auto arg = [](const std::wstring& s) { return linux_shell::argument(s); };
    if (w.command(L"keygen " + arg(builds.path(L"private.pem")) + L" " + arg(builds.path(L"public.txt"))).exit_code !=
        0) {
      return fail("keygen failed");
    }
    const std::wstring key = harness::widen(trimmed(builds.read(L"public.txt").value_or("")));
    std::string image = harness::read_file(harness::built_beside(L"gui_app.exe")).value_or("");
    if (key.size() != kExampleKey.size() || !replace_wide(image, kExampleFeed, server->url(L"/feed/")) ||
        !replace_wide(image, kExampleKey, key)) {
      return fail("gui_app.exe does not hold examples/gui_app.c's feed and key (the test's copies of them)");
    }
    const InstallDir& install = w.install();
    if (!install.write(L"mirn.exe", image) ||
        !CopyFileW(harness::built_beside(L"update_client.dll").c_str(), install.path(L"update_client.dll").c_str(),
                   TRUE) ||
        !install.write(L"app.dat", "1.0")) {
      return fail("the install could not be written");
    }
    const Tree v1 = tree_of(install.dir());
    v2 = v1;
    v2[L"app.dat"] = "2.0";
    v2[L"help\\added.txt"] = "new in 2.0";
    if (!write_tree(builds.path(L"1.0"), v1) || !write_tree(builds.path(L"2.0"), v2)) return fail("no builds");
    for (const wchar_t* version : {L"1.0", L"2.0"}) {
      const harness::RunResult published =
          w.command(L"publish " + arg(builds.path(version)) + L" " + arg(feeds.path(L"feed")) + L" --version " +
                    version + L" --key " + arg(builds.path(L"private.pem")));
      if (published.exit_code != 0) return fail("publish failed: " + published.err);
    }
    return install.write(L"user.dat", "the user's own") || fail("no user.dat");
  }
  bool fail(const std::string& why) {
    why_not = why;
    return false;
  }

  std::wstring app() const { return w.install().path(L"mirn.exe"); }

  // Starts the example with `arguments` as a user would (its current
  // directory elsewhere) and waits for it.
  harness::RunResult start(const std::wstring& arguments) const {
    harness::RunOptions options;
    options.current_directory = w.temp();
    return harness::run(app(), L"mirn.exe " + arguments, options);
  }

  // Waits until the application that the update restarted has taken the
  // outcome and ended.
  bool wait_for_restarted_app() const {
    const std::wstring taken = w.install().path(L"_update_kit\\outcome.taken");
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(60000);
    while (!harness::exists(taken)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Sleep(20);
    }
    return watched::wait_for_end_of(app(), milliseconds(60000));
  }

  DWORD take_outcome() const {
    update_outcome outcome{};
    outcome.size = sizeof outcome;
    return update_take_outcome(w.install().dir().c_str(), &outcome);
  }
};

// Sets up `e`, or skips the test when there is no nginx.
#define SET_UP_OR_SKIP(e)                              \
  do {                                                 \
    if (!(e).set_up()) {                               \
      ASSERT_TRUE((e).why_not.empty()) << (e).why_not; \
      GTEST_SKIP() << (e).server->why_not();           \
    }                                                  \
  } while (0)

// Answers every message box titled "Mirn" until the example has ended.
class MessageBoxAnswerer {
 public:
  MessageBoxAnswerer() : thread_(CreateThread(nullptr, 0, &MessageBoxAnswerer::answer, this, 0, nullptr)) {}
  ~MessageBoxAnswerer() {
    InterlockedExchange(&stop_, 1);
    if (thread_ != nullptr) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
  }
  MessageBoxAnswerer(const MessageBoxAnswerer&) = delete;
  MessageBoxAnswerer& operator=(const MessageBoxAnswerer&) = delete;

 private:
  static DWORD WINAPI answer(void* self) {
    auto* me = static_cast<MessageBoxAnswerer*>(self);
    while (InterlockedCompareExchange(&me->stop_, 0, 0) == 0) {
      if (HWND box = FindWindowW(L"#32770", L"Mirn")) PostMessageW(box, WM_COMMAND, IDOK, 0);
      Sleep(100);
    }
    return 0;
  }
  volatile LONG stop_ = 0;
  HANDLE thread_;
};

// Started as its user would, the example fetches 2.0 from the feed (only
// what changed), hands over and exits; the update installs the 2.0 build's
// tree and the watcher starts the example once more, which takes the
// outcome (done: nothing to tell) and finds the feed's version installed.
TEST(GuiExample, FetchesHandsOverAndIsStartedOnceMoreUpToDate) {
  ExampleInstall e;
  SET_UP_OR_SKIP(e);
  const InstallDir& install = e.w.install();
  const std::size_t before = e.server->access_log().size();
  const harness::RunResult run = e.start(L"");
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  ASSERT_TRUE(e.w.wait_for_end()) << watched::joined(watched::lines_of(e.w.log()));
  ASSERT_TRUE(e.wait_for_restarted_app()) << watched::joined(watched::lines_of(e.w.log()));
  Tree expected = e.v2;
  expected[L"user.dat"] = "the user's own";
  EXPECT_TRUE(tree_of(install.dir()) == expected);
  EXPECT_EQ(install.read(L"app.dat"), "2.0");
  EXPECT_TRUE(harness::wait_for_text(e.w.log(), "update done: the new version is installed\n", milliseconds(1000)));
  EXPECT_EQ(e.take_outcome(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  // The two changed files came once each; the restarted example read the
  // manifest again and fetched nothing, nor handed over.
  std::size_t file_gets = 0, manifest_gets = 0;
  const auto log = e.server->access_log();
  for (std::size_t i = before; i < log.size(); ++i) {
    file_gets += log[i].rfind("GET /feed/files/", 0) == 0 ? 1 : 0;
    manifest_gets += log[i].rfind("GET /feed/stable.json ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(file_gets, 2u);
  EXPECT_EQ(manifest_gets, 2u);
  std::size_t updates = 0;
  for (const std::string& line : watched::lines_of(e.w.log())) {
    updates += line.find("updater exit status: ") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(updates, 1u);
}

// Started by its user while a watched update waits for a file, the example
// exits at once (the update's window, where there is one, is in front),
// before the update has ended, and stages nothing of its own; the update
// then ends as it would have.
TEST(GuiExample, ExitsAtOnceWhileAnUpdateRuns) {
  ExampleInstall e;
  SET_UP_OR_SKIP(e);
  const InstallDir& install = e.w.install();
  ASSERT_TRUE(install.write(L"_new_app.dat", "3.0"));
  {
    const harness::HeldFile reader(install.path(L"app.dat"), FILE_SHARE_READ);
    ASSERT_TRUE(reader.ok()) << reader.error();
    ASSERT_EQ(update_hand_over_watched(install.dir().c_str(), L"mirn.exe", e.w.log().c_str()), 0u);
    ASSERT_TRUE(harness::wait_for_text(e.w.log(), "Replacing ", milliseconds(30000)));
    const harness::RunResult run = e.start(L"");
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(install.read(L"_new_app.dat"), "3.0") << "the update's staged file, not the example's";
    EXPECT_FALSE(harness::wait_for_text(e.w.log(), "updater exit status: ", milliseconds(0)));
  }
  ASSERT_TRUE(e.w.wait_for_end()) << watched::joined(watched::lines_of(e.w.log()));
  ASSERT_TRUE(e.wait_for_restarted_app());
  EXPECT_EQ(install.read(L"app.dat"), "3.0");
}

// An update whose rename fails (a reader holds app.dat with write sharing,
// so the updater finds it free and then cannot rename over it) is rolled
// back and the example started with --update-failed=101: it takes the
// outcome (telling its user), drops what is still staged and tries no new
// update in that run.
TEST(GuiExample, AfterAFailedUpdateDropsWhatIsStagedAndTriesNoNewOne) {
  ExampleInstall e;
  SET_UP_OR_SKIP(e);
  const InstallDir& install = e.w.install();
  const MessageBoxAnswerer answerer;
  {
    const harness::HeldFile reader(install.path(L"app.dat"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.ok()) << reader.error();
    const harness::RunResult run = e.start(L"");
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    ASSERT_TRUE(e.w.wait_for_end()) << watched::joined(watched::lines_of(e.w.log()));
  }
  ASSERT_TRUE(e.wait_for_restarted_app()) << watched::joined(watched::lines_of(e.w.log()));
  EXPECT_TRUE(harness::wait_for_text(e.w.log(), "updater exit status: 101\n", milliseconds(1000)));
  EXPECT_EQ(install.read(L"app.dat"), "1.0");
  EXPECT_FALSE(install.has(L"_new_app.dat"));
  // Nothing of the fetch is left for the next start: its manifest and
  // downloads went with the discard.
  EXPECT_FALSE(install.has(L"_update_kit\\fetched.json"));
  EXPECT_TRUE(harness::list_dir(install.path(L"_update_kit\\downloads")).empty());
  EXPECT_EQ(e.take_outcome(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  update_outcome outcome{};
  outcome.size = sizeof outcome;
  ASSERT_EQ(update_last_outcome(install.dir().c_str(), &outcome), 0u);
  EXPECT_EQ(outcome.result, static_cast<uint32_t>(UPDATE_OUTCOME_ROLLED_BACK));
  EXPECT_EQ(outcome.status, 101u);
}

}  // namespace
