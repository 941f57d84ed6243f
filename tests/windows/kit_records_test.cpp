// The kit's own files turned against it, as another process would: a
// journal forged with a valid frame and checksum that names files outside
// the install directory (the recovery refuses it whole: nothing outside
// or inside is renamed or deleted), and a stage read while it is written.
//
// The kit's headers come before <windows.h>, whose macros take over from
// there (as in the kit's own Windows files).
#include "client/files/fingerprint.h"
#include "client/platform/platform.h"
#include "client/store/journal.h"
#include "core/paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "client/api/update_client.h"

#include <string>
#include <vector>

#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using namespace watched;

Path path_of(const std::wstring& text) { return Path(text.begin(), text.end()); }

// What the attacker reads off a file to make the journal match it.
Fingerprint print_of(const std::wstring& path) {
  auto platform = to_platform_path(path_of(path));
  if (!platform.ok()) return {};
  auto print = fingerprint_of(*platform);
  return print.ok() && print->has_value() ? **print : Fingerprint{};
}

std::wstring leaf(const std::wstring& dir) { return dir.substr(dir.find_last_of(L'\\') + 1); }

// A journal that, recovered, would move the outside system.dll away, put
// the attacker's file in its place and delete another outside file: the
// first entry looks installed, the second not, so that the recovery rolls
// back, renaming the first entry's files and deleting the kept ones.
TEST(KitRecords, AForgedJournalNamingOutsideFilesIsRefusedAndNothingOutsideChanges) {
  WatchedInstall w;
  ASSERT_TRUE(w.ok());
  const std::wstring outside = w.temp();
  const std::wstring up = L"..\\" + leaf(outside) + L"\\";
  const std::vector<std::pair<std::wstring, std::string>> files = {{L"system.dll", "the real system.dll"},
                                                                   {L"attacker.dll", "the attacker's dll"},
                                                                   {L"victim.txt", "a file of the user's"},
                                                                   {L"staged.txt", "staged by the attacker"},
                                                                   {L"kept.txt", "deleted by a kept copy's removal"}};
  for (const auto& [name, content] : files) ASSERT_TRUE(harness::write_file(harness::join(outside, name), content));

  Journal forged;
  JournalEntry installed;
  installed.kind = EntryKind::replace;
  installed.target = path_of(up + L"system.dll");
  installed.incoming = path_of(up + L"moved.dll");
  installed.kept = path_of(up + L"attacker.dll");
  installed.fresh = print_of(harness::join(outside, L"system.dll"));
  installed.kept_print = print_of(harness::join(outside, L"attacker.dll"));
  JournalEntry waiting;
  waiting.kind = EntryKind::replace;
  waiting.target = path_of(up + L"victim.txt");
  waiting.incoming = path_of(up + L"staged.txt");
  waiting.kept = path_of(up + L"kept.txt");
  waiting.old = print_of(harness::join(outside, L"victim.txt"));
  waiting.fresh = print_of(harness::join(outside, L"staged.txt"));
  waiting.kept_print = print_of(harness::join(outside, L"kept.txt"));
  forged.entries = {installed, waiting};
  ASSERT_TRUE(w.install().mkdir(L"_update_kit"));
  ASSERT_TRUE(w.install().write(L"_update_kit\\journal", encode_journal(forged)));

  const harness::RunResult r = w.command(L"recover " + linux_shell::argument(w.install().dir()) + L" mirn.exe --log " +
                                         linux_shell::argument(w.log()));
  // Whatever the command did, a watcher it started has finished by now.
  EXPECT_TRUE(wait_for_watchers(milliseconds(30000)));
  EXPECT_EQ(r.exit_code, 1u) << r.out << r.err;
  EXPECT_NE(r.err.find("(os error 13)"), std::string::npos) << r.err;
  for (const auto& [name, content] : files) {
    EXPECT_EQ(harness::read_file(harness::join(outside, name)), content) << harness::utf8(name);
  }
  EXPECT_FALSE(harness::exists(harness::join(outside, L"moved.dll")));
  EXPECT_TRUE(w.install().has(L"_update_kit\\journal")) << "the refused journal stays for its owner to see";
  EXPECT_NE(harness::read_file(w.log()).value_or("").find("journal"), std::string::npos)
      << "the log says why: " << joined(lines_of(w.log()));
  EXPECT_TRUE(watcher_copies(w.install().dir()).empty());
}

// While a stage is written, its temporary file is the kit's alone: another
// process cannot open it to read what is not checked yet.
TEST(KitRecords, AStageBeingWrittenCannotBeReadByAnotherProcess) {
  WatchedInstall w;
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.install().write(L"data.bin", "old"));
  update_stage* stage = nullptr;
  ASSERT_EQ(update_stage_begin_unhashed(w.install().dir().c_str(), L"data.bin", &stage), 0u);
  ASSERT_EQ(update_stage_write(stage, "new", 3), 0u);
  std::wstring temporary;
  for (const std::wstring& name : harness::list_dir(w.install().dir())) {
    if (name.starts_with(L"_stage_")) temporary = w.install().path(name);
  }
  ASSERT_FALSE(temporary.empty());
  // Another process, with every sharing allowed: a reader of the file.
  const harness::RunResult reader =
      harness::run(L"C:\\windows\\system32\\cmd.exe", L"cmd.exe /c type " + linux_shell::argument(temporary), {});
  EXPECT_NE(reader.out, "new") << "another process read the stage";
  harness::Handle same(CreateFileW(temporary.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
  EXPECT_FALSE(same.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(update_stage_commit(stage, nullptr), 0u);
  EXPECT_EQ(w.install().read(L"_new_data.bin"), "new");
}

}  // namespace
