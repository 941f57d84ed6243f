// The kit's folder and its files turned against it, as another process
// would: a journal forged with a valid frame and checksum that names files
// outside the install directory (the recovery refuses it whole: nothing
// outside or inside is renamed or deleted), a stage read while it is
// written, and a reader that holds a file of the folder to hold the
// updates off.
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

#include <optional>
#include <string>
#include <vector>

#include "tests/windows/harness.h"
#include "tests/windows/holder.h"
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
TEST(KitFolderAttack, AForgedJournalNamingOutsideFilesIsRefusedAndNothingOutsideChanges) {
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
TEST(KitFolderAttack, AStageBeingWrittenCannotBeReadByAnotherProcess) {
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

// A reader (any local user can read a per-machine install) holds a file of
// the kit's folder, with no sharing or with all of it, before a watched
// update or while one runs: the lock file that an earlier kit left
// (_update_kit\lock) is only a file now. The hand-over goes on and
// installs, and update_recover says busy while the update runs, not before
// it and not after it.
TEST(KitFolderAttack, AReaderHoldingAFileOfTheKitsFolderHoldsNoUpdateOff) {
  struct Case {
    const char* name;
    DWORD share;
    bool before;  // held before the hand-over, else from while it runs
  };
  const Case cases[] = {
      {"no sharing, before", 0, true},
      {"all sharing, before", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"no sharing, during", 0, false},
      {"all sharing, during", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedInstall w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.install().write(L"data.bin", "old"));
    ASSERT_TRUE(w.install().write(L"_new_data.bin", "new"));
    ASSERT_TRUE(w.install().write(L"_update_kit\\lock", ""));
    const std::wstring lock = w.install().path(L"_update_kit\\lock");
    const auto recover = [&] {
      return w.command(L"recover " + linux_shell::argument(w.install().dir()) + L" mirn.exe --log " +
                       linux_shell::argument(w.log()));
    };
    std::optional<holder::Holder> reader;
    if (c.before) {
      reader.emplace(std::vector<std::wstring>{lock}, c.share, L"once", 0, 0, harness::join(w.temp(), L"reader"));
      ASSERT_TRUE(reader->ready());
      const harness::RunResult idle = recover();
      EXPECT_EQ(idle.exit_code, 0u) << "no update runs: " << idle.err;
    }
    // The updater waits at its target while the test looks.
    const holder::Holder target({w.install().path(L"data.bin")}, FILE_SHARE_READ, L"once", 0, 0,
                                harness::join(w.temp(), L"target"));
    ASSERT_TRUE(target.ready());
    const harness::RunResult handed = w.hand_over();
    ASSERT_EQ(handed.exit_code, 0u) << handed.err;
    ASSERT_TRUE(harness::wait_for_text(w.log(), "Replacing ", milliseconds(30000))) << joined(lines_of(w.log()));
    if (!c.before) {
      reader.emplace(std::vector<std::wstring>{lock}, c.share, L"once", 0, 0, harness::join(w.temp(), L"reader"));
      ASSERT_TRUE(reader->ready());
    }
    const harness::RunResult busy = recover();
    EXPECT_EQ(busy.exit_code, 1u) << busy.out;
    EXPECT_NE(busy.err.find("(os error 170)"), std::string::npos) << "the running update is seen: " << busy.err;
    target.go();
    EXPECT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
    EXPECT_EQ(w.install().read(L"data.bin"), "new");
    EXPECT_NE(harness::read_file(w.log()).value_or("").find("update done: the new version is installed"),
              std::string::npos)
        << joined(lines_of(w.log()));
    const harness::RunResult after = recover();
    EXPECT_EQ(after.exit_code, 0u) << "the update has ended: " << after.err;
    EXPECT_TRUE(target.stop());
    EXPECT_TRUE(reader->stop());
  }
}

}  // namespace
