// The watcher's window with the real updater, as another program (this one)
// and the user see it: found by its title (EnumWindows), its controls read
// through their messages, a key pressed in it by the X server's own tools
// (xdotool), a screenshot of it (ImageMagick's import). Needs an X display:
// run by scripts/window_check.sh under Xvfb; skipped without one.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/api/update_client.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using harness::InstallDir;
using std::chrono::milliseconds;
using namespace watched;

constexpr wchar_t kTitle[] = L"Updating Mirn";

bool has_display() {
  wchar_t display[256];
  return GetEnvironmentVariableW(L"DISPLAY", display, 256) > 0 && linux_shell::available();
}

std::wstring class_of(HWND window) {
  wchar_t name[256];
  const int n = GetClassNameW(window, name, 256);
  return std::wstring(name, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// WM_GETTEXT, which the system carries across processes (GetWindowTextW
// does not read another process's controls).
std::wstring text_of(HWND window) {
  const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const auto got = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// The visible top-level windows of other processes with this title.
std::vector<HWND> windows_titled(const std::wstring& title) {
  struct Search {
    std::wstring title;
    std::vector<HWND> found;
  } search{title, {}};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        if (pid != GetCurrentProcessId() && IsWindowVisible(window) && text_of(window) == s->title) {
          s->found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::optional<HWND> wait_for_window(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<HWND> found = windows_titled(kTitle);
    if (!found.empty()) return found.front();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Sleep(20);
  }
}

bool wait_until_gone(HWND window, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (IsWindow(window)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(50);
  }
  return true;
}

struct Controls {
  std::vector<HWND> statics;
  HWND progress = nullptr;
  HWND button = nullptr;
};

Controls controls_of(HWND window) {
  Controls c;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM param) -> BOOL {
        auto* found = reinterpret_cast<Controls*>(param);
        const std::wstring cls = class_of(child);
        if (_wcsicmp(cls.c_str(), L"Static") == 0) found->statics.push_back(child);
        if (_wcsicmp(cls.c_str(), PROGRESS_CLASSW) == 0) found->progress = child;
        if (_wcsicmp(cls.c_str(), L"Button") == 0) found->button = child;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&c));
  return c;
}

// Whether a static control of the window shows `needle`, within `timeout`.
bool wait_for_static(HWND window, const std::wstring& needle, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (HWND s : controls_of(window).statics) {
      if (text_of(s).find(needle) != std::wstring::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(50);
  }
}

// The X window of a Wine window, for xdotool.
std::string x_window(HWND window) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(GetPropW(window, L"__wine_x11_whole_window")));
}

// A key pressed in the window as the user would, through the X server.
bool press(HWND window, const std::string& key) {
  const std::string id = x_window(window);
  if (id == "0") return false;
  return linux_shell::run("xdotool windowfocus --sync " + id + " key " + key, milliseconds(30000)) == 0;
}

// The files of the install directory (names below it and contents), but
// for what the watched update itself adds: its log, the stand-in's record,
// the watcher's copy and the kit's folder.
std::map<std::wstring, std::string> install_files(const InstallDir& install) {
  std::map<std::wstring, std::string> files;
  std::vector<std::wstring> dirs{L""};
  while (!dirs.empty()) {
    const std::wstring dir = dirs.back();
    dirs.pop_back();
    for (const std::wstring& name : harness::list_dir(install.path(dir))) {
      const std::wstring relative = dir.empty() ? name : dir + L"\\" + name;
      if (relative == L"update.log" || relative == L"record" || relative == L"_update_kit" ||
          name.starts_with(kWatcherStart)) {
        continue;
      }
      const std::wstring path = install.path(relative);
      if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
        dirs.push_back(relative);
      } else {
        files[relative] = harness::read_file(path).value_or("<unreadable>");
      }
    }
  }
  return files;
}

class KitWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no X display (scripts/window_check.sh runs these under Xvfb)";
    ASSERT_TRUE(w.ok());
    for (const wchar_t* name : kTargets) {
      ASSERT_TRUE(install.write(name, "old " + harness::utf8(name)));
      ASSERT_TRUE(install.write(staged(name), "new " + harness::utf8(name)));
    }
  }

  static std::wstring staged(const std::wstring& name) {
    const std::size_t at = name.find_last_of(L'\\') + 1;
    return name.substr(0, at) + L"_new_" + name.substr(at);
  }

  harness::RunResult hand_over() const { return w.command(w.hand_over_arguments() + L" --window Mirn"); }

  // The targets the updater has replaced so far.
  std::size_t replaced() const {
    std::size_t n = 0;
    for (const wchar_t* name : kTargets) n += install.read(name).value_or("").starts_with("new ") ? 1 : 0;
    return n;
  }

  // The targets in the order the updater announces them, `count` of them
  // (waits for their lines).
  std::vector<std::wstring> announced(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(30000);
    for (;;) {
      std::vector<std::wstring> targets;
      for (const std::string& line : lines_of(w.log())) {
        for (const wchar_t* name : kTargets) {
          if (line.starts_with("Replacing ") && line.ends_with(" with " + path8(install, name))) {
            targets.push_back(name);
          }
        }
      }
      if (targets.size() >= count || std::chrono::steady_clock::now() >= deadline) return targets;
      Sleep(20);
    }
  }

  static constexpr const wchar_t* kTargets[] = {L"app.dat", L"data\\b.dat", L"c.dat"};
  const WatchedInstall w;
  const InstallDir& install = w.install();
};

TEST_F(KitWindowTest, AHeldTargetShowsTheWindowWithTheFileItsHoldersAndTheProgress) {
  std::vector<harness::HeldFile> held;
  for (const wchar_t* name : kTargets) held.emplace_back(install.path(name), FILE_SHARE_READ);
  const harness::RunResult r = hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const auto handed_over = std::chrono::steady_clock::now();
  // The first target the updater meets goes, the second it waits for.
  const std::vector<std::wstring> first = announced(1);
  ASSERT_EQ(first.size(), 1u) << joined(lines_of(w.log()));
  for (std::size_t i = 0; i < std::size(kTargets); ++i) {
    if (kTargets[i] == first[0]) held[i].release();
  }
  const std::optional<HWND> window = wait_for_window(milliseconds(3000));
  const auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - handed_over);
  ASSERT_TRUE(window) << "no window titled Updating Mirn within 3 s; " << joined(lines_of(w.log()));
  EXPECT_GE(waited.count(), 500) << "shown before the update had run for a second";

  const std::vector<std::wstring> second = announced(2);
  ASSERT_EQ(second.size(), 2u) << joined(lines_of(w.log()));
  EXPECT_TRUE(wait_for_static(*window, L"Waiting for " + second[1], milliseconds(10000))) << "the held file's name";
  const Controls c = controls_of(*window);
  ASSERT_NE(c.progress, nullptr);
  ASSERT_NE(c.button, nullptr);
  EXPECT_EQ(text_of(c.button), L"Cancel");
  EXPECT_EQ(replaced(), 1u);
  EXPECT_EQ(SendMessageW(c.progress, PBM_GETPOS, 0, 0), 1);
  EXPECT_EQ(SendMessageW(c.progress, PBM_GETRANGE, FALSE, 0), static_cast<LRESULT>(std::size(kTargets)));
  EXPECT_TRUE(wait_for_static(*window, L"1 of 3 files replaced", milliseconds(5000)));

  // A screenshot for the guide, in the build directory.
  const auto shot = linux_shell::unix_path(harness::built_beside(L"progress-window.png"));
  ASSERT_TRUE(shot);
  EXPECT_EQ(linux_shell::run("import -window " + x_window(*window) + " " + linux_shell::shell_word(*shot)), 0);

  for (harness::HeldFile& h : held) h.release();
  const auto started = harness::wait_for_record(w.record());
  ASSERT_TRUE(started) << joined(lines_of(w.log()));
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\"");
  EXPECT_TRUE(wait_until_gone(*window, milliseconds(10000))) << "the window closes once the application runs";
  ASSERT_TRUE(w.wait_for_end());
  EXPECT_EQ(replaced(), std::size(kTargets));
}

// Esc cancels: at once while nothing is replaced, after a confirmation
// once a file is; either way the install ends exactly as before the
// hand-over and the application comes back with ERROR_CANCELLED, and the
// window says so in words, its bar empty.
TEST_F(KitWindowTest, EscapeCancelsTheUpdateAndPutsTheOldVersionBack) {
  for (const std::size_t let_go : {0u, 1u}) {
    SCOPED_TRACE("files replaced before the cancel: " + std::to_string(let_go));
    const WatchedInstall again;
    ASSERT_TRUE(again.ok());
    const InstallDir& dir = again.install();
    for (const wchar_t* name : kTargets) {
      ASSERT_TRUE(dir.write(name, "old " + harness::utf8(name)));
      ASSERT_TRUE(dir.write(staged(name), "new " + harness::utf8(name)));
    }
    const std::map<std::wstring, std::string> before = install_files(dir);
    std::vector<harness::HeldFile> held;
    for (const wchar_t* name : kTargets) held.emplace_back(dir.path(name), FILE_SHARE_READ);
    const harness::RunResult r = again.command(again.hand_over_arguments() + L" --window Mirn");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    const std::optional<HWND> window = wait_for_window(milliseconds(10000));
    ASSERT_TRUE(window) << joined(lines_of(again.log()));
    for (std::size_t i = 0; i < let_go; ++i) {
      // Lets the target go that the updater waits for, and waits for the next.
      const auto deadline = std::chrono::steady_clock::now() + milliseconds(30000);
      std::size_t lines = 0;
      while (lines < i + 2 && std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> log = lines_of(again.log());
        lines = static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Replacing "); }));
        if (lines == i + 1) {
          for (std::size_t t = 0; t < std::size(kTargets); ++t) {
            if (log.back().ends_with(" with " + path8(dir, kTargets[t]))) held[t].release();
          }
        }
        Sleep(20);
      }
      ASSERT_EQ(lines, i + 2) << joined(lines_of(again.log()));
    }
    ASSERT_TRUE(wait_for_static(*window, std::to_wstring(let_go) + L" of 3 files replaced", milliseconds(10000)));
    ASSERT_TRUE(press(*window, "Escape"));
    if (let_go > 0) {
      // The confirmation, a message box of the watcher's with the same
      // title: Yes.
      std::optional<HWND> box;
      const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
      while (!box && std::chrono::steady_clock::now() < deadline) {
        for (HWND found : windows_titled(kTitle)) {
          if (found != *window) box = found;
        }
        Sleep(50);
      }
      ASSERT_TRUE(box) << "no confirmation";
      EXPECT_TRUE(press(*box, "y"));
    }
    const auto started = harness::wait_for_record(again.record());
    for (harness::HeldFile& h : held) h.release();
    ASSERT_TRUE(started) << joined(lines_of(again.log()));
    EXPECT_EQ(started->at(L"command_line"), L"\"" + dir.path(L"mirn.exe") + L"\" --update-failed=1223");
    EXPECT_TRUE(wait_for_static(*window, L"Update cancelled", milliseconds(4000)));
    EXPECT_TRUE(wait_for_static(*window, L"The old version is back.", milliseconds(1000)));
    EXPECT_EQ(SendMessageW(controls_of(*window).progress, PBM_GETPOS, 0, 0), 0);
    ASSERT_TRUE(again.wait_for_end());
    const std::vector<std::string> log = lines_of(again.log());
    EXPECT_NE(std::find(log.begin(), log.end(), "cancelled by the user: the updater was ended"), log.end())
        << joined(log);
    EXPECT_NE(std::find(log.begin(), log.end(), "updater exit status: 1223"), log.end()) << joined(log);
    EXPECT_EQ(install_files(dir), before);
    EXPECT_FALSE(IsWindow(*window)) << "the window stays 5 s with the outcome, then goes";
  }
}

// The updater stops at a file that another process holds open (sharing
// reading and writing, not deleting: its release wait goes through, its
// rename over the file is denied): the window names the file as in use,
// says that the old version is back, and its bar is empty again.
TEST_F(KitWindowTest, AFileInUseThatStopsTheUpdateIsNamedInTheWindow) {
  const std::map<std::wstring, std::string> before = install_files(install);
  std::vector<harness::HeldFile> held;
  for (const wchar_t* name : kTargets) held.emplace_back(install.path(name), FILE_SHARE_READ);
  const harness::RunResult r = hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const std::vector<std::wstring> first = announced(1);
  ASSERT_EQ(first.size(), 1u) << joined(lines_of(w.log()));
  const std::optional<HWND> window = wait_for_window(milliseconds(10000));
  ASSERT_TRUE(window) << joined(lines_of(w.log()));
  // The other two held so that only their renames fail, then the first let go.
  std::vector<harness::HeldFile> in_use;
  for (std::size_t i = 0; i < std::size(kTargets); ++i) {
    if (kTargets[i] == first[0]) continue;
    in_use.emplace_back(install.path(kTargets[i]), FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(in_use.back().ok()) << in_use.back().error();
    held[i].release();
  }
  for (harness::HeldFile& h : held) h.release();
  const auto started = harness::wait_for_record(w.record());
  ASSERT_TRUE(started) << joined(lines_of(w.log()));
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\" --update-failed=101");
  const std::vector<std::wstring> second = announced(2);
  ASSERT_EQ(second.size(), 2u) << joined(lines_of(w.log()));
  EXPECT_TRUE(wait_for_static(*window, L"Update failed", milliseconds(4000)));
  EXPECT_TRUE(wait_for_static(*window, second[1] + L" is in use. The old version is back.", milliseconds(1000)))
      << joined(lines_of(w.log()));
  EXPECT_EQ(SendMessageW(controls_of(*window).progress, PBM_GETPOS, 0, 0), 0);
  in_use.clear();
  ASSERT_TRUE(w.wait_for_end());
  EXPECT_EQ(install_files(install), before);
}

TEST_F(KitWindowTest, AFastUpdateOfAHundredFilesShowsNoWindow) {
  for (int i = 0; i < 100; ++i) {
    const std::wstring name = L"many\\f" + std::to_wstring(i) + L".dat";
    ASSERT_TRUE(install.write(name, "old"));
    ASSERT_TRUE(install.write(staged(name), "new"));
  }
  const harness::RunResult r = hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  bool seen = false;
  while (!watcher_processes().empty() || !harness::exists(w.record())) {
    seen = seen || !windows_titled(kTitle).empty();
    Sleep(20);
  }
  ASSERT_TRUE(w.wait_for_end());
  EXPECT_FALSE(seen) << joined(lines_of(w.log()));
  EXPECT_EQ(install.read(L"many\\f99.dat"), "new");
}

// The user starts the application again in the middle of the update: its
// update_recover at start-up says ERROR_BUSY and brings the update's
// window to the front instead of a second instance.
TEST_F(KitWindowTest, TheApplicationStartedAgainBringsTheWindowToTheFront) {
  harness::HeldFile held(install.path(L"c.dat"), FILE_SHARE_READ);
  const harness::RunResult r = hand_over();
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const std::optional<HWND> window = wait_for_window(milliseconds(10000));
  ASSERT_TRUE(window) << joined(lines_of(w.log()));

  // Another window is in front: this program's own.
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetForegroundWindow(other);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_EQ(GetForegroundWindow(), other);

  EXPECT_EQ(update_recover(install.dir().c_str(), L"mirn.exe", w.log().c_str()), static_cast<DWORD>(ERROR_BUSY));
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  while (GetForegroundWindow() != *window && std::chrono::steady_clock::now() < deadline) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(20);
  }
  EXPECT_EQ(GetForegroundWindow(), *window);
  DestroyWindow(other);
  held.release();
  ASSERT_TRUE(w.wait_for_end());
  EXPECT_TRUE(harness::wait_for_record(w.record()));
}

}  // namespace
