// The staging kit with the real update.exe: a stand-in application that
// stages through the kit and is killed at moments spread over the staging,
// a hash mismatch, discarding a killed attempt, the hand-over's inherited
// handles, current directory and log, the authors' guide's C example, the
// outcome's path in the caller's buffer and the command update-stage.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/update_client.h"
#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/staged_tree.h"
#include "tests/windows/watched_install.h"

namespace {

using harness::InstallDir;
using staged_tree::QuickInstallDir;
using staged_tree::StagedFile;
using std::chrono::milliseconds;

// Drives staging, discarding and hand-over through the C interface, helper programs and the
// update-stage command, and judges each by what lies on disk afterwards. The killed and mismatched
// stagings share a KitTree, which fills fresh install directories with old files, and count names
// by prefix: _new_ for a staged file, _stage_ for a temporary one. Tests that restart the
// application set STANDIN_RECORD first and then wait for the record, because the updater goes on
// after the call or command that started it has returned.
constexpr int kFiles = 300;
// Must be at least 2, as the delay of a kill is divided by kKills - 1.
constexpr int kKills = 20;

// Names below a directory that begin with `prefix`, counted through every
// subdirectory.
int count_names(const std::wstring& dir, std::wstring_view prefix) {
  int n = 0;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &data);
  // A directory that cannot be searched counts as 0, the same as one without matching names.
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    const std::wstring name = data.cFileName;
    // Following these two entries would recurse without end. In a do-while loop continue goes to
    // the condition, so the next entry is still fetched.
    if (name == L"." || name == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Directories are entered whatever their name and are not counted themselves, even if the
      // name begins with the prefix.
      n += count_names(harness::join(dir, name), prefix);
    } else if (name.starts_with(prefix)) {
      ++n;
    }
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return n;
}

// Every target holds its old or its new content in full; returns how many
// are new.
int whole_targets(const InstallDir& install, const std::vector<StagedFile>& files, const std::string& when) {
  int replaced = 0;
  int broken = 0;
  for (const StagedFile& f : files) {
    const auto content = install.read(f.target);
    if (content == f.new_content) {
      // The counter rises for every target that is neither old nor new, but only the first five
      // are described, so a wholesale failure stays readable; the total is checked after the loop.
      ++replaced;
    } else if (content != f.old_content && ++broken <= 5) {
      ADD_FAILURE() << when << ": " << harness::utf8(f.target) << " holds "
                    << (content ? "\"" + content->substr(0, 20) + "...\"" : std::string("nothing"));
    }
  }
  EXPECT_EQ(broken, 0) << when;
  return replaced;
}

// The source of the update (the new files under their staged names) and
// install directories holding only the old files.
class KitTree {
 public:
  KitTree() : files_(staged_tree::staged_files(kFiles, 50)), source_(files_) {}
  // Speaks for the template alone. The source directory is filled by prepare, which has a result
  // of its own, so a test needs both before it starts a stager.
  bool ok() const { return source_.ok(); }
  const std::vector<StagedFile>& files() const { return files_; }
  std::wstring source_dir() const { return source_dir_.dir(); }

  // Copies the source once into a directory of its own (the stager reads it
  // while the install directories come and go).
  bool prepare() { return source_.fill(source_dir_); }

  // Fills the directory from the template, old and new files alike, then deletes the staged names.
  // A delete that fails makes the whole fill fail, since one leftover _new_ file would falsify the
  // counts.
  bool fill(const InstallDir& install) const {
    if (!source_.fill(install)) return false;
    for (const StagedFile& f : files_) {
      if (!DeleteFileW(install.path(f.staged).c_str())) return false;
    }
    return true;
  }

 private:
  // Has to stay declared before source_: members are built in the order of their declaration, and
  // source_ is built from this list.
  std::vector<StagedFile> files_;
  staged_tree::TreeTemplate source_;
  // Lives as long as the tree, so every stager a test starts reads the same source.
  QuickInstallDir source_dir_;
};

// Returns as soon as the process is started, so the caller decides whether to wait for it or kill
// it. The handle in nul serves as all three standard handles and must be open at the call.
child::Process start_stager(const InstallDir& install, const KitTree& tree, const harness::Handle& nul,
                            bool wrong_hash = false) {
  const std::wstring line = L"kit_stager.exe " + linux_shell::argument(install.dir()) + L" " +
                            linux_shell::argument(tree.source_dir()) + (wrong_hash ? L" --wrong-sha256" : L"");
  return child::start(harness::built_beside(L"kit_stager.exe"), line, {nul.get(), nul.get(), nul.get()});
}

// Waits for the updater to end, unlike start_stager, so callers can look at the directory straight
// away.
harness::RunResult run_updater(const InstallDir& install) {
  return harness::run(install.updater(), L"update.exe app.dat");
}

// Times one undisturbed staging, then repeats it in a fresh directory for each kill, with a longer
// delay each time. What a kill leaves behind is counted, then either installed or discarded, and
// the targets are compared with their known contents.
TEST(KitKilledStaging, NoTornOrTemporaryFileIsEverInstalledAndDiscardLeavesNothing) {
  KitTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.prepare());
  const harness::Handle nul = child::open_for_child(L"NUL", true);
  ASSERT_TRUE(nul.valid());

  // How long a whole staging takes; the kills are spread over it.
  milliseconds full{0};
  {
    QuickInstallDir install;
    ASSERT_TRUE(tree.fill(install));
    // The clock starts before the process does, so the measured time includes its start-up and the
    // earliest kills can land before a file is staged.
    const auto t0 = std::chrono::steady_clock::now();
    const child::Process p = start_stager(install, tree, nul);
    ASSERT_TRUE(p.started()) << p.start_error();
    ASSERT_EQ(p.wait(milliseconds(120000)), 0u);
    full = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
    // The undisturbed run also sets the baseline: 300 staged names, no temporary ones and, after
    // the updater, 300 new targets. Without it the counts after a kill would prove little.
    EXPECT_EQ(count_names(install.dir(), L"_new_"), kFiles);
    EXPECT_EQ(count_names(install.dir(), L"_stage_"), 0);
    EXPECT_EQ(run_updater(install).exit_code, 0u);
    EXPECT_EQ(whole_targets(install, tree.files(), "after a whole staging"), kFiles);
  }

  int part_staged = 0;  // kills that left some files staged and some not
  int temporaries = 0;  // kills that left a temporary file
  for (int k = 0; k < kKills; ++k) {
    // Spreads the kills evenly from 0 to the full time: if a staging takes 1900 ms, the steps are
    // 100 ms, so kill 0 comes at once, kill 5 after 500 ms and kill 19 after 1900 ms.
    const auto delay = milliseconds(full.count() * k / (kKills - 1));
    const std::string when = "kill " + std::to_string(k) + " after " + std::to_string(delay.count()) + " ms";
    SCOPED_TRACE(when);
    QuickInstallDir install;
    ASSERT_TRUE(tree.fill(install));
    const child::Process p = start_stager(install, tree, nul);
    ASSERT_TRUE(p.started()) << p.start_error();
    Sleep(static_cast<DWORD>(delay.count()));
    p.kill();
    // Both counts are taken before the updater or the discard changes the directory; the branches
    // below measure their result against them.
    const int staged = count_names(install.dir(), L"_new_");
    const int left = count_names(install.dir(), L"_stage_");
    if (staged > 0 && staged < kFiles) ++part_staged;
    if (left > 0) ++temporaries;

    // Taking turns gives both endings early, middle and late kills.
    if (k % 2 == 0) {
      // The updater installs exactly the staged files, each one whole.
      const harness::RunResult run = run_updater(install);
      EXPECT_EQ(run.exit_code, 0u) << run.err;
      // If a kill left 120 of the 300 files staged, exactly 120 targets must be new and the other
      // 180 still old; a torn file would match neither content and fail inside whole_targets.
      EXPECT_EQ(whole_targets(install, tree.files(), when), staged);
      EXPECT_EQ(count_names(install.dir(), L"_new_"), 0);
      EXPECT_EQ(count_names(install.dir(), L"_stage_"), left) << "a temporary file was installed or lost";
    } else {
      // Discarded, the attempt leaves nothing, and the updater changes nothing.
      DWORD removed = 0;
      EXPECT_EQ(update_discard_staged(install.dir().c_str(), &removed), 0u);
      // Both kinds are included in the number: 120 staged files and one temporary make 121.
      EXPECT_EQ(removed, static_cast<DWORD>(staged + left));
      EXPECT_EQ(count_names(install.dir(), L"_new_") + count_names(install.dir(), L"_stage_"), 0);
      const harness::RunResult run = run_updater(install);
      EXPECT_EQ(run.exit_code, 0u) << run.err;
      // Replacing a file makes the updater print a line, so empty output means it found nothing to
      // install.
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(whole_targets(install, tree.files(), when + ", discarded"), 0);
    }
  }
  std::printf("[ info     ] %d files staged in %lld ms; %d of %d kills left part of them staged, %d a temporary file\n",
              kFiles, static_cast<long long>(full.count()), part_staged, kKills, temporaries);
  // Guards the test itself: if every kill found either 0 or 300 files staged, the checks above
  // would pass without having seen an interrupted staging. Temporary files are only reported, as
  // catching one is a matter of timing.
  EXPECT_GT(part_staged, 0) << "no kill landed in the middle of the staging";
}

// Here the stager ends by itself with status 1, so unlike a killed one it has had the chance to
// clean up, and even a temporary file counts as a failure.
TEST(KitHashMismatch, StagesNothing) {
  KitTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.prepare());
  const harness::Handle nul = child::open_for_child(L"NUL", true);
  QuickInstallDir install;
  ASSERT_TRUE(tree.fill(install));
  const child::Process p = start_stager(install, tree, nul, true);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait(milliseconds(120000)), 1u);
  EXPECT_EQ(count_names(install.dir(), L"_new_"), 0);
  EXPECT_EQ(count_names(install.dir(), L"_stage_"), 0);
}

InstallDir standin_install() {
  harness::InstallOptions options;
  options.with_standin = true;
  return InstallDir(options);
}

TEST(KitHandOver, TheUpdaterInheritsOnlyTheLogAndRunsInTheInstallDirectory) {
  const InstallDir install = standin_install();
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.write(L"data\\settings.ini", "old settings"));
  ASSERT_TRUE(install.write(L"new-settings.ini", "new settings"));
  ASSERT_EQ(update_stage_file(install.dir().c_str(), L"data\\settings.ini", install.path(L"new-settings.ini").c_str(),
                              nullptr),
            0u);
  const std::wstring log = install.path(L"update.log");
  // Text from before the hand-over shows that the log is appended to; the comparison at the end
  // begins with it.
  ASSERT_TRUE(harness::write_file(log, "earlier run\n"));
  const std::wstring record = install.path(L"record");
  // Has to be set before the hand-over, since a process gets its environment when it starts: the
  // updater from us, the application from the updater.
  const harness::ScopedEnv env(L"STANDIN_RECORD", record);

  // An inheritable handle of ours to the target: an updater that inherited
  // it would wait for it for ever.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Only reading is shared, so the target cannot be replaced while any copy of this handle is
  // open. CloseHandle below frees the file only if no other process received one.
  HANDLE held = CreateFileW(install.path(L"data\\settings.ini").c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_EQ(update_hand_over(install.dir().c_str(), L"mirn.exe", log.c_str()), 0u);
  // Keeps the file held for a while after the call has returned, so that the updater has time to
  // start and meet it.
  Sleep(300);
  CloseHandle(held);

  // The application is started after the files are installed, so once its record exists the target
  // can be read without further waiting.
  const auto started = harness::wait_for_record(record);
  ASSERT_TRUE(started) << "the restarted application did not report; log:\n" << harness::read_file(log).value_or("");
  EXPECT_EQ(install.read(L"data\\settings.ini"), "new settings");
  EXPECT_EQ(started->at(L"current_directory"), install.dir());
  EXPECT_EQ(started->at(L"stdout"), L"disk");
  EXPECT_EQ(started->at(L"stderr"), L"disk");
  // The record and the log line are separate writes, so the record alone does not show that the
  // log is complete.
  ASSERT_TRUE(harness::wait_for_text(log, "mirn stand-in ran\n", milliseconds(10000)));
  const std::string replacing = "Replacing " + harness::utf8(install.path(L"data\\_new_settings.ini")) + " with " +
                                harness::utf8(install.path(L"data\\settings.ini")) + "\n";
  // An exact match: the old text, one line for the one staged file and the application's own line,
  // with nothing else between or after them.
  EXPECT_EQ(harness::read_file(log), "earlier run\n" + replacing + "mirn stand-in ran\n");
}

// Nothing of ours reaches the updater (and through it the restarted
// application): Windows leaves its standard handles null; Wine gives it
// those of the console without a window that CREATE_NO_WINDOW makes.
TEST(KitHandOver, WithoutALogTheUpdaterHasNoStandardHandleOfOurs) {
  const InstallDir install = standin_install();
  ASSERT_TRUE(install.ok());
  const std::wstring record = install.path(L"record");
  const harness::ScopedEnv env(L"STANDIN_RECORD", record);
  ASSERT_EQ(update_hand_over(install.dir().c_str(), L"mirn.exe", nullptr), 0u);
  const auto started = harness::wait_for_record(record);
  ASSERT_TRUE(started);
  const std::wstring expected = harness::under_wine() ? L"char" : L"none";
  EXPECT_EQ(started->at(L"stdin"), expected);
  EXPECT_EQ(started->at(L"stdout"), expected);
  EXPECT_EQ(started->at(L"stderr"), expected);
  EXPECT_EQ(started->at(L"current_directory"), install.dir());
  // Only mirn.exe was handed over; the application is started by its full path in quotes, with no
  // further arguments.
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\"");
}

// The C interface itself: bad arguments give codes, never a crash, and
// leave the install directory as it was.
TEST(KitBadInput, CodesNotCrashes) {
  const InstallDir install;
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.write(L"app.dat", "old"));
  const std::wstring dir = install.dir();
  // Longer than the 32767 characters that Windows accepts for even an extended-length path.
  const std::wstring too_long = dir + L"\\" + std::wstring(40000, L'x');
  // 0xD800 is the first half of a surrogate pair, but a dot follows instead of the second half, so
  // the name is not valid UTF-16 and has no UTF-8 form.
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'.', L'd', L'a', L't', 0};
  update_stage* stage = nullptr;
  EXPECT_EQ(update_stage_begin(nullptr, L"app.dat", &stage), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(update_stage_begin(L"", L"app.dat", &stage), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(update_stage_begin(dir.c_str(), L"app.dat", nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(update_stage_begin(too_long.c_str(), L"app.dat", &stage), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(update_stage_begin(dir.c_str(), lone_surrogate, &stage), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // One target leads out of the install directory and the next is the updater itself; each is
  // refused with a code of its own, so a caller can tell them apart.
  EXPECT_EQ(update_stage_begin(dir.c_str(), L"..\\app.dat", &stage), static_cast<DWORD>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(update_stage_begin(dir.c_str(), L"update.exe", &stage), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_EQ(stage, nullptr);
  EXPECT_EQ(update_stage_write(nullptr, "x", 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(update_stage_commit(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Has no result to compare: the check is that a null stage does not crash it.
  update_stage_abort(nullptr);
  EXPECT_EQ(update_stage_file(dir.c_str(), L"app.dat", nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(update_discard_staged(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(update_hand_over(dir.c_str(), nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(update_hand_over(dir.c_str(), lone_surrogate, nullptr), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // Still the two files from the start, so none of the refused calls left a staged or temporary
  // file.
  EXPECT_EQ(harness::list_dir(dir), (std::vector<std::wstring>{L"app.dat", L"update.exe"}));
}

TEST(KitExample, TheGuidesExampleStagesAndRestarts) {
  const InstallDir install = standin_install();
  ASSERT_TRUE(install.ok());
  // The example hands over watched: the watcher is a copy of the command.
  ASSERT_TRUE(
      CopyFileW(harness::built_beside(L"update-stage.exe").c_str(), install.path(L"update-stage.exe").c_str(), TRUE));
  ASSERT_TRUE(install.write(L"bin\\core.dll", "core 1.0\n"));
  // If the example left this file in place, the updater would install its text and core.dll would
  // not read core 2.0 at the end.
  ASSERT_TRUE(install.write(L"bin\\_new_core.dll", "left over from an abandoned attempt\n"));
  const std::wstring record = install.path(L"record");
  const harness::ScopedEnv env(L"STANDIN_RECORD", record);
  const std::wstring log = install.path(L"update.log");
  const harness::RunResult run =
      harness::run(harness::built_beside(L"kit_example.exe"),
                   L"kit_example.exe " + linux_shell::argument(install.dir()) + L" " + linux_shell::argument(log));
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  // The example's exit status covers only its own part; the record shows that the updater has come
  // as far as restarting the application, so core.dll is read after it.
  ASSERT_TRUE(harness::wait_for_record(record)) << harness::read_file(log).value_or("");
  EXPECT_EQ(install.read(L"bin\\core.dll"), "core 2.0\n");
  EXPECT_FALSE(install.has(L"bin\\_new_core.dll"));
  // The status line can come later than the record, because the updater's status is known only
  // after it has ended.
  EXPECT_TRUE(harness::wait_for_text(log, "updater exit status: 0\n", milliseconds(10000)))
      << harness::read_file(log).value_or("");
}

// The outcome as a caller built with the header's first version has it:
// the path inline after put_back.
struct FirstOutcome {
  uint32_t size;
  uint32_t result;
  uint32_t recovered;
  uint32_t has_status;
  uint32_t status;
  uint32_t error_code;
  uint32_t put_back;
  wchar_t path[32768];
};
static_assert(sizeof(FirstOutcome) == 65564);

// update_last_outcome after a watched update whose updater could not rename
// over a target that another process held (status 101): the path goes to
// the caller's buffer, whole or cut to fit and NUL-terminated, with its
// whole length beside it; without a buffer the rest still comes; and a
// caller of the first layout still gets the path inline.
TEST(KitLastOutcome, ThePathInTheCallersBufferCutToFit) {
  const watched::WatchedInstall w;
  ASSERT_TRUE(w.ok());
  const InstallDir& install = w.install();
  ASSERT_TRUE(install.write(L"data\\settings.ini", "old"));
  ASSERT_TRUE(install.write(L"data\\_new_settings.ini", "new"));
  const std::wstring target = install.path(L"data\\settings.ini");
  {
    harness::HeldFile scanner(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(scanner.ok()) << scanner.error();
    const harness::ScopedEnv record(L"STANDIN_RECORD", w.record());
    ASSERT_EQ(update_hand_over_watched(install.dir().c_str(), L"mirn.exe", w.log().c_str()), 0u);
    ASSERT_TRUE(w.wait_for_end(milliseconds(60000))) << watched::joined(watched::lines_of(w.log()));
  }
  ASSERT_TRUE(harness::wait_for_record(w.record())) << watched::joined(watched::lines_of(w.log()));
  ASSERT_EQ(install.read(L"data\\settings.ini"), "old");

  constexpr std::size_t kNone = SIZE_MAX;  // a NULL buffer
  struct Case {
    const char* name;
    std::size_t units;      // of the buffer given, kNone for NULL
    std::size_t path_size;  // as the caller says it
    DWORD code;
    std::size_t kept;  // units of the path the buffer gets
  };
  const Case cases[] = {
      {"a buffer that holds the path", 32768, 32768, 0, target.size()},
      {"a buffer of exactly the path and its NUL", target.size() + 1, target.size() + 1, 0, target.size()},
      {"a buffer one unit short", target.size(), target.size(), 0, target.size() - 1},
      {"a buffer of 8 units", 8, 8, 0, 7},
      {"a buffer of one unit", 1, 1, 0, 0},
      {"no buffer", kNone, 0, 0, 0},
      {"no buffer but a size", kNone, 16, ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One unit past the buffer shows a write beyond it.
    std::vector<wchar_t> buffer(c.units == kNone ? 1 : c.units + 1, L'#');
    update_outcome outcome{};
    outcome.size = sizeof outcome;
    outcome.path = c.units == kNone ? nullptr : buffer.data();
    outcome.path_size = c.path_size;
    ASSERT_EQ(update_last_outcome(install.dir().c_str(), &outcome), c.code);
    if (c.code != 0) {
      EXPECT_EQ(outcome.result, 0u) << "nothing is read for a call refused";
      continue;
    }
    EXPECT_EQ(outcome.result, static_cast<uint32_t>(UPDATE_OUTCOME_ROLLED_BACK));
    EXPECT_EQ(outcome.recovered, 0u);
    EXPECT_EQ(outcome.has_status, 1u);
    EXPECT_EQ(outcome.status, 101u);
    EXPECT_EQ(outcome.error_code, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(outcome.put_back, 0u);
    EXPECT_EQ(outcome.path_length, target.size()) << "the whole length, whether or not it fits";
    EXPECT_EQ(outcome.path, c.units == kNone ? nullptr : buffer.data());
    EXPECT_EQ(outcome.path_size, c.path_size);
    if (c.units == kNone) continue;
    EXPECT_EQ(harness::utf8(std::wstring(buffer.data(), c.kept)), harness::utf8(target.substr(0, c.kept)));
    EXPECT_EQ(buffer[c.kept], L'\0');
    EXPECT_EQ(buffer[c.units], L'#') << "nothing written past the buffer";
  }

  auto first = std::make_unique<FirstOutcome>();
  std::fill(std::begin(first->path), std::end(first->path), L'#');
  first->size = sizeof(FirstOutcome);
  ASSERT_EQ(update_last_outcome(install.dir().c_str(), reinterpret_cast<update_outcome*>(first.get())), 0u);
  EXPECT_EQ(first->result, static_cast<uint32_t>(UPDATE_OUTCOME_ROLLED_BACK));
  EXPECT_EQ(first->status, 101u);
  EXPECT_EQ(first->error_code, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(harness::utf8(first->path), harness::utf8(target));

  // Taken once: the same outcome, then none left to take (259); reading it
  // still works.
  std::vector<wchar_t> buffer(32768);
  update_outcome taken{};
  taken.size = sizeof taken;
  taken.path = buffer.data();
  taken.path_size = buffer.size();
  ASSERT_EQ(update_take_outcome(install.dir().c_str(), &taken), 0u);
  EXPECT_EQ(taken.result, static_cast<uint32_t>(UPDATE_OUTCOME_ROLLED_BACK));
  EXPECT_EQ(harness::utf8(buffer.data()), harness::utf8(target));
  EXPECT_EQ(update_take_outcome(install.dir().c_str(), &taken), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  update_outcome read{};
  read.size = sizeof read;
  EXPECT_EQ(update_last_outcome(install.dir().c_str(), &read), 0u);
  EXPECT_EQ(read.status, 101u);
}

// The runs build on each other in one directory: a refused stage, a good one, its discard, a usage
// error, then the hand-over. Nothing is staged any more by the last step, so that one tests the
// restart alone.
TEST(KitCommand, StageDiscardAndHandOver) {
  const InstallDir install = standin_install();
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.write(L"app.dat", "old"));
  ASSERT_TRUE(install.write(L"download.dat", "new"));
  const std::wstring command = harness::built_beside(L"update-stage.exe");
  const std::wstring dir = linux_shell::argument(install.dir());
  // sha256("new")
  const std::wstring hex = L"11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437";
  // Differs from the right hash in its first digit only, so it is well formed and fails on the
  // comparison, not on its syntax.
  const std::wstring wrong = L"01507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437";
  const std::wstring source = linux_shell::argument(install.path(L"download.dat"));

  harness::RunResult r =
      harness::run(command, L"update-stage stage " + dir + L" app.dat " + source + L" --sha256 " + wrong);
  EXPECT_EQ(r.exit_code, 1u);
  // One line with the system's text for the code (Wine's words differ from Windows').
  EXPECT_TRUE(r.err.starts_with("update-stage: cannot stage app.dat from " +
                                harness::utf8(install.path(L"download.dat")) + ": "))
      << r.err;
  // 13 is ERROR_INVALID_DATA, the code that a hash mismatch gives here.
  EXPECT_TRUE(r.err.ends_with(" (os error 13)\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(install.has(L"_new_app.dat"));
  r = harness::run(command, L"update-stage stage " + dir + L" app.dat " + source + L" --sha256 " + hex);
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(install.read(L"_new_app.dat"), "new");
  r = harness::run(command, L"update-stage discard " + dir);
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_FALSE(install.has(L"_new_app.dat"));
  // Target and source are missing. Wrong usage exits with 2, while work that was understood but
  // failed exits with 1.
  r = harness::run(command, L"update-stage stage " + dir);
  EXPECT_EQ(r.exit_code, 2u);
  EXPECT_TRUE(r.err.starts_with("usage: update-stage stage")) << r.err;

  const std::wstring record = install.path(L"record");
  const harness::ScopedEnv env(L"STANDIN_RECORD", record);
  r = harness::run(command, L"update-stage hand-over " + dir + L" mirn.exe --log " +
                                linux_shell::argument(install.path(L"update.log")));
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_TRUE(harness::wait_for_record(record));
}

// SOURCE "-": the new file comes from standard input, a pipe or a file,
// through one stage; a wrong hash or an empty pipe with a hash leaves
// neither a staged nor a temporary file.
TEST(KitCommand, StagesFromStandardInput) {
  const InstallDir install = standin_install();
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(install.write(L"app.dat", "old"));
  const std::wstring command = harness::built_beside(L"update-stage.exe");
  const std::wstring dir = linux_shell::argument(install.dir());
  // Larger than the command's buffer: several reads, in order.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // Gives each byte the low eight bits of a product: byte 1 is 7919 >> 5 = 247, byte 2 is 494 cut
  // to 238. All 256 values occur, including 10, 13 and 26, which a stream in text mode would
  // alter. The 17 bytes beyond 3 MiB leave a short last piece.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  ASSERT_TRUE(install.write(L"download.dat", large));
  const std::wstring new_hex = L"11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437";  // sha256("new")
  const std::wstring wrong = L"01507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437";
  struct Case {
    const char* name;
    // An empty string is not the same as no value: it means a pipe that ends at once without a
    // byte.
    std::optional<std::string> piped;  // else the file download.dat
    std::wstring options;
    DWORD status;
    std::optional<std::string> staged;  // nothing staged when empty
  };
  // The second and third cases send the same bytes through a pipe and from a file and must stage
  // the same content. The last one shows that input ending at once is still compared with the
  // hash.
  const std::vector<Case> cases = {
      {"a pipe with its hash", std::string("new"), L" --sha256 " + new_hex, 0, std::string("new")},
      {"a pipe without a hash", large, L"", 0, large},
      {"a file", std::nullopt, L"", 0, large},
      {"a pipe with a wrong hash", std::string("new"), L" --sha256 " + wrong, 1, std::nullopt},
      {"an empty pipe with the hash of other bytes", std::string(), L" --sha256 " + new_hex, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before staged. Otherwise the wrong-hash case would find the
    // _new_app.dat of the file case and fail for no fault of its own.
    ASSERT_EQ(update_discard_staged(install.dir().c_str(), nullptr), 0u);
    harness::RunOptions options;
    options.input = c.piped;
    // Exactly one of the two inputs is set for each case; the command line is the same dash either
    // way.
    if (!c.piped) options.input_file = install.path(L"download.dat");
    const harness::RunResult r =
        harness::run(command, L"update-stage stage " + dir + L" app.dat -" + c.options, options);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    if (c.staged) {
      EXPECT_EQ(install.read(L"_new_app.dat"), *c.staged);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_FALSE(install.has(L"_new_app.dat"));
      EXPECT_TRUE(r.err.starts_with("update-stage: cannot stage app.dat from standard input: ")) << r.err;
      // The empty pipe ends with the same code as the wrong hash.
      EXPECT_TRUE(r.err.ends_with(" (os error 13)\n")) << r.err;
    }
    EXPECT_EQ(count_names(install.dir(), L"_stage_"), 0) << "no temporary file is left";
    // Staging writes beside the target; app.dat keeps its content because no updater runs in this
    // test.
    EXPECT_EQ(install.read(L"app.dat"), "old");
  }
  // A new file is kept from a path: --new takes no standard input.
  harness::RunOptions options;
  options.input = std::string("new");
  // Refused as wrong usage, with status 2, although the input itself is good; no extra.dat may
  // appear.
  const harness::RunResult r = harness::run(command, L"update-stage stage " + dir + L" extra.dat - --new", options);
  EXPECT_EQ(r.exit_code, 2u) << r.err;
  EXPECT_FALSE(install.has(L"extra.dat"));
}

}  // namespace
