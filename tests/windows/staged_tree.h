// Trees of staged files for the reliability tests of the real update.exe:
// targets and staged files with distinct contents, written once (from the
// Linux side under Wine, where thousands of files take a moment instead of
// seconds) and copied into each fresh install directory, and the check
// that every target is whole after any end of a run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"

namespace staged_tree {

// A staged file and its target, with contents of different lengths, so
// that a truncated or mixed file cannot pass for either.
struct StagedFile {
  std::wstring target;  // relative to the install directory
  std::wstring staged;
  std::string old_content;
  std::string new_content;
};

inline std::vector<StagedFile> staged_files(int count, int per_directory) {
  std::vector<StagedFile> files;
  for (int i = 0; i < count; ++i) {
    const std::wstring dir = L"d" + std::to_wstring(i / per_directory) + L"\\";
    const std::wstring name = L"file" + std::to_wstring(i) + L".bin";
    const std::string id = std::to_string(i);
    files.push_back({dir + name, dir + L"_new_" + name,
                     "old " + id + " " + std::string(static_cast<std::size_t>(40 + i % 37), 'o') + "\n",
                     "new " + id + " " + std::string(static_cast<std::size_t>(90 + i % 53), 'n') + "\n"});
  }
  return files;
}

inline bool write_tree(const harness::InstallDir& install, const std::vector<StagedFile>& files) {
  if (!install.write(L"app.dat", "the main application")) return false;
  for (const StagedFile& f : files) {
    if (!install.write(f.target, f.old_content) || !install.write(f.staged, f.new_content)) return false;
  }
  return true;
}

// Every target holds its old or new content in full and its staged file is
// there exactly while the target is old. Returns how many are new; records
// a failure for every broken file.
inline int check_whole(const harness::InstallDir& install, const std::vector<StagedFile>& files,
                       const std::string& when) {
  int replaced = 0;
  int broken = 0;
  for (const StagedFile& f : files) {
    const auto content = install.read(f.target);
    const bool is_old = content == f.old_content;
    const bool is_new = content == f.new_content;
    const bool staged = install.has(f.staged);
    if ((!is_old && !is_new) || staged != is_old) {
      if (++broken <= 5) {
        ADD_FAILURE() << when << ": " << harness::utf8(f.target) << " holds "
                      << (content ? "\"" + content->substr(0, 20) + "...\"" : std::string("nothing"))
                      << (staged ? " with" : " without") << " its staged file";
      }
    }
    if (is_new) ++replaced;
  }
  EXPECT_EQ(broken, 0) << when;
  return replaced;
}

// An install directory that goes quickly: the whole tree in one removal.
struct QuickInstallDir : harness::InstallDir {
  QuickInstallDir() = default;
  explicit QuickInstallDir(const harness::InstallOptions& options) : harness::InstallDir(options) {}
  ~QuickInstallDir() { linux_shell::remove_all(dir()); }
};

// Writes the tree from the Linux side in one go: a manifest of "path TAB
// content" lines that awk turns into files (each content ends in its one
// line feed). False when that cannot be done here.
inline bool write_tree_from_linux(const harness::InstallDir& install, const std::vector<StagedFile>& files) {
  const auto dir = linux_shell::unix_path(install.dir());
  const std::wstring manifest = install.dir() + L".manifest";
  const auto manifest_unix = linux_shell::unix_path(manifest);
  if (!linux_shell::available() || !dir || !manifest_unix) return false;
  std::string lines = "app.dat\tthe main application\n";
  std::vector<std::string> dirs;
  const auto add = [&](const std::wstring& relative, const std::string& content) {
    std::string path = harness::utf8(relative);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string parent = path.substr(0, path.find_last_of('/'));
    if (std::find(dirs.begin(), dirs.end(), parent) == dirs.end()) dirs.push_back(parent);
    lines += path + "\t" + content.substr(0, content.size() - 1) + "\n";
  };
  for (const StagedFile& f : files) {
    if (f.old_content.back() != '\n' || f.new_content.back() != '\n') return false;
    add(f.target, f.old_content);
    add(f.staged, f.new_content);
  }
  if (!harness::write_file(manifest, lines)) return false;
  std::string command = "cd " + linux_shell::shell_word(*dir) + " && mkdir -p";
  for (const std::string& d : dirs) command += " " + linux_shell::shell_word(d);
  command += " && awk -F '\t' '{ print $2 > $1; close($1) }' " + linux_shell::shell_word(*manifest_unix);
  const bool made = linux_shell::run(command) == 0;
  DeleteFileW(manifest.c_str());
  return made;
}

// The staged tree written once, and copied into each fresh install
// directory (much faster than writing thousands of files anew each time).
class TreeTemplate {
 public:
  explicit TreeTemplate(const std::vector<StagedFile>& files) : dir_(template_options()) {
    ok_ = dir_.ok() && (write_tree_from_linux(dir_, files) || write_tree(dir_, files));
    if (ok_) ok_ = check_whole(dir_, files, "the template") == 0;
  }
  bool ok() const { return ok_; }
  // A fresh install directory holding update.exe and the tree.
  bool fill(const harness::InstallDir& install) const {
    return install.ok() && linux_shell::copy_contents(dir_.dir(), install.dir());
  }

 private:
  static harness::InstallOptions template_options() {
    harness::InstallOptions options;
    options.with_updater = false;
    return options;
  }
  QuickInstallDir dir_;
  bool ok_ = false;
};

}  // namespace staged_tree
