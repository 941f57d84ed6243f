// A watched update on the in-memory Windows: an install directory with
// nested staged files, new and dropped files, and the real updater's run
// between the kit's steps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/store/install_lock.h"
#include "client/api/kit.h"
#include "client/store/kit_folder.h"
#include "client/store/outcome.h"
#include "client/store/pending.h"
#include "client/platform/platform.h"
#include "client/transaction/transaction.h"
#include "tests/host/fixture.h"

class TransactionTest : public FakeWindowsTest {
 protected:
  static constexpr const char16_t* kApp = u"C:\\App";

  // The old version, with the new one staged: files in nested directories,
  // one untouched, one new file and one dropped file recorded.
  static fake::Tree staged_tree() {
    return {u"update.exe=updater",
            u"mirn.exe=app 1",
            u"_new_mirn.exe=app 2",
            u"readme.txt=stays",
            u"bin\\core.dll=core 1",
            u"bin\\_new_core.dll=core 2",
            u"data\\deep\\er\\settings.ini=settings 1",
            u"data\\deep\\er\\_new_settings.ini=settings 2",
            u"data\\old.dat=dropped"};
  }
  // The whole new version.
  static fake::Tree new_tree() {
    return {u"update.exe=updater",
            u"mirn.exe=app 2",
            u"readme.txt=stays",
            u"bin\\core.dll=core 2",
            u"data\\deep\\er\\settings.ini=settings 2",
            u"bin\\",
            u"data\\",
            u"data\\deep\\",
            u"data\\deep\\er\\",
            u"bin\\grammar.dll=grammar 2"};
  }

  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(kApp, staged_tree());
    fake::make_dir(u"C:\\Logs");
    add_new_file(u"bin\\grammar.dll", "grammar 2");
    drop_file(u"data\\old.dat");
    fake::set_command_line(u"\"C:\\App\\update.exe\" mirn.exe");
    before_ = install_tree();
    after_ = sorted(new_tree());
  }

  // The install directory before the hand-over, and as the whole new
  // version (the kit's folder aside).
  fake::Tree before_;
  fake::Tree after_;

  // A new file staged and a dropped one recorded through the kit.
  static void add_new_file(std::u16string_view target, std::string_view content) {
    fake::make_file(u"D:\\Downloads\\new file", content);
    ASSERT_EQ(kit::stage_new_file(kApp, std::u16string(target).c_str(), u"D:\\Downloads\\new file", nullptr), 0u);
  }
  static void drop_file(std::u16string_view target) {
    ASSERT_EQ(kit::stage_removal(kApp, std::u16string(target).c_str()), 0u);
  }

  // The install directory without the kit's folder, in a stable order.
  static fake::Tree install_tree() {
    fake::Tree tree;
    for (auto& line : fake::read_tree(kApp)) {
      if (!line.starts_with(kKitFolder)) tree.push_back(line);
    }
    std::sort(tree.begin(), tree.end());
    return tree;
  }
  static fake::Tree sorted(fake::Tree tree) {
    std::sort(tree.begin(), tree.end());
    return tree;
  }
  // The names in a folder of the kit's.
  static std::vector<std::u16string> kit_files(std::u16string_view folder) {
    const std::u16string path = std::u16string(kApp) + u"\\" + std::u16string(kKitFolder) + std::u16string(folder);
    return fake::exists(path) ? fake::list(path) : std::vector<std::u16string>{};
  }

  // Runs the real updater in this world; its status.
  static win::DWORD run_updater() {
    reset_streams();
    reset_fatal_state();
    return run().status;
  }

  // What the updater's lines (its standard output and error) name.
  static UpdaterReport report_of_updater() {
    UpdaterReport report;
    std::string text = fake::stdout_text() + fake::stderr_text();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      note_updater_line(report, std::string_view(text).substr(start, end - start));
    }
    return report;
  }

  // The log the engine writes to.
  static win::HANDLE open_engine_log() {
    return win::CreateFileW(u"C:\\Logs\\update.log", win::FILE_APPEND_DATA, win::FILE_SHARE_READ, win::OPEN_ALWAYS,
                            win::FILE_ATTRIBUTE_NORMAL);
  }
  static std::string log_text() { return fake::content(u"C:\\Logs\\update.log").value_or(""); }
};
