// Batch-script applications whose names hold the characters that cmd.exe
// treats specially, and the attack on a name with a % in it: another
// process of the user sets X in the environment that the update inherits
// (HKCU\Environment needs no elevation), so that cmd.exe, which expands
// %X% even inside quotation marks, reads "app%X%.bat" as the path of a
// script that the attacker planted elsewhere.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/windows/harness.h"

namespace batch_names {

struct Name {
  const char* name;
  std::wstring app;  // relative to the install directory
  bool expands;      // a % that cmd.exe would expand: refused, nothing runs
};

inline const std::vector<Name>& names() {
  static const std::vector<Name> all = {
      {"a % in the file name", L"app%X%.bat", true},
      {"a % in a directory on the way", L"bin%X%\\run.bat", true},
      {"&", L"a&b.bat", false},
      {"^", L"a^b.bat", false},
      {"( and )", L"a(b)c.bat", false},
      {";", L"a;b.cmd", false},
      {",", L"a,b.bat", false},
      {"=", L"a=b.bat", false},
      {"spaces", L"my app\\run it.cmd", false},
  };
  return all;
}

// Each script appends one line to %BATCH_RECORD%: "real" or "evil", then
// its arguments.
inline constexpr char kReal[] = "@echo off\r\n>> \"%BATCH_RECORD%\" echo real %*\r\n";
inline constexpr char kEvil[] = "@echo off\r\n>> \"%BATCH_RECORD%\" echo evil %*\r\n";

// The attacker's side, for an install directory: a directory of its own
// beside it with its scripts, X set (in this process, which every process
// of the update inherits) to climb from "app" or "bin" in the install
// directory into it, and the record that every script appends to.
class Attack {
 public:
  explicit Attack(const harness::InstallDir& install)
      : attacker_(harness::InstallOptions{false, false, L"mirn.exe", parent(install.dir())}),
        x_(L"X", L"\\..\\..\\" + last_name(attacker_.dir()) + L"\\evil"),
        record_(L"BATCH_RECORD", attacker_.path(L"ran.txt")) {
    // "app%X%.bat" becomes {install}\app\..\..\{attacker}\evil.bat, and
    // "bin%X%\run.bat" {install}\bin\..\..\{attacker}\evil\run.bat.
    ok_ = attacker_.ok() && attacker_.write(L"evil.bat", kEvil) && attacker_.write(L"evil\\run.bat", kEvil);
  }

  bool ok() const { return ok_; }
  std::wstring record() const { return attacker_.path(L"ran.txt"); }
  // The lines of the record, without their line ends and trailing spaces
  // (echo of an empty %* leaves one).
  std::vector<std::string> ran() const {
    std::vector<std::string> lines;
    const std::string text = harness::read_file(record()).value_or("");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  // Waits until the record holds `count` whole lines (a script may be in
  // the middle of writing its line), for at most `timeout`.
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ran().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Sleep(20);
    }
    return true;
  }

 private:
  static std::wstring parent(const std::wstring& dir) { return dir.substr(0, dir.find_last_of(L'\\')); }
  static std::wstring last_name(const std::wstring& dir) { return dir.substr(dir.find_last_of(L'\\') + 1); }

  harness::InstallDir attacker_;
  harness::ScopedEnv x_;
  harness::ScopedEnv record_;
  bool ok_ = false;
};

}  // namespace batch_names
