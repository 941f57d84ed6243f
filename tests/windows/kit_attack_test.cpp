// The watched and the plain hand-over attacked as another process of the
// same user would attack them: a bcrypt.dll planted where the user can
// write, a relative install directory with an update.exe planted in the
// temporary directory, logs that are links, devices, directories or hard
// links, a kill-on-close job, an updater that cannot start, and a batch
// script whose name cmd.exe would expand into another script's.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/api/update_client.h"
#include "tests/windows/batch_names.h"
#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"
#include "tests/windows/watched_install.h"

namespace {

using harness::InstallDir;
using std::chrono::milliseconds;
using namespace watched;

// Under Wine, bcrypt.dll looked for as Windows looks for a DLL that is not
// a known one (beside the program first) in every program started while
// the object lives: the prefix's DllOverrides key, which Wine reads as each
// program starts. (WINEDLLOVERRIDES would do the same, but Wine takes it
// from the Linux environment of the first program only, not from the
// environment a Windows program gives its child.) On Windows it does
// nothing: that is Windows' own order.
class WindowsSearchOrderForBcrypt {
 public:
  WindowsSearchOrderForBcrypt() {
    if (!harness::under_wine()) return;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD size = sizeof old_;
    had_ = RegQueryValueExW(key_, kName, nullptr, nullptr, reinterpret_cast<BYTE*>(old_), &size) == ERROR_SUCCESS;
    ok_ = RegSetValueExW(key_, kName, 0, REG_SZ, reinterpret_cast<const BYTE*>(kOrder), sizeof kOrder) == ERROR_SUCCESS;
  }
  ~WindowsSearchOrderForBcrypt() {
    if (key_ == nullptr) return;
    if (had_) {
      RegSetValueExW(key_, kName, 0, REG_SZ, reinterpret_cast<const BYTE*>(old_),
                     static_cast<DWORD>((wcslen(old_) + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key_, kName);
    }
    RegCloseKey(key_);
  }
  WindowsSearchOrderForBcrypt(const WindowsSearchOrderForBcrypt&) = delete;
  WindowsSearchOrderForBcrypt& operator=(const WindowsSearchOrderForBcrypt&) = delete;
  bool ok() const { return ok_ || !harness::under_wine(); }

 private:
  static constexpr wchar_t kName[] = L"bcrypt";
  static constexpr wchar_t kOrder[] = L"native,builtin";
  HKEY key_ = nullptr;
  wchar_t old_[256] = {};
  bool had_ = false;
  bool ok_ = false;
};

// Codes that MinGW-w64's headers do not name.
constexpr DWORD kReparsePointEncountered = 4395;  // ERROR_REPARSE_POINT_ENCOUNTERED
constexpr DWORD kDirectoryNotSupported = 336;     // ERROR_DIRECTORY_NOT_SUPPORTED

InstallDir plain_directory() {
  harness::InstallOptions o;
  o.with_updater = false;
  return InstallDir(o);
}

TEST(KitAttack, ABcryptDllPlantedWhereTheUserCanWriteNeverLoadsIntoTheCallerOrTheWatcher) {
  enum class Place { temp, current_directory, beside_the_command };
  struct Case {
    const char* name;
    Place place;
  };
  const std::vector<Case> cases = {
      {"in the temporary directory", Place::temp},
      {"in the caller's current directory", Place::current_directory},
      {"beside update-stage.exe", Place::beside_the_command},
  };
  const std::wstring planted = harness::built_beside(L"planted_bcrypt.dll");
  const WindowsSearchOrderForBcrypt order;
  ASSERT_TRUE(order.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WatchedInstall w;
    ASSERT_TRUE(w.ok());
    const InstallDir& install = w.install();
    const InstallDir elsewhere = plain_directory();
    ASSERT_TRUE(elsewhere.ok());
    const std::wstring loads = elsewhere.path(L"planted.log");
    const Environment env = {{L"PLANTED_DLL_RECORD", loads}};
    const std::wstring place = c.place == Place::temp                ? w.temp()
                               : c.place == Place::current_directory ? elsewhere.dir()
                                                                     : install.dir();
    ASSERT_TRUE(CopyFileW(planted.c_str(), harness::join(place, L"bcrypt.dll").c_str(), FALSE));

    // The premise: a program that imports bcrypt.dll, started from that
    // place, does load the planted one.
    const std::wstring probe = harness::join(place, L"kit_stager.exe");
    ASSERT_TRUE(CopyFileW(harness::built_beside(L"kit_stager.exe").c_str(), probe.c_str(), FALSE));
    w.run(probe, L"", env);
    ASSERT_TRUE(harness::read_file(loads).has_value()) << "the planted DLL does not load even where it should";
    ASSERT_TRUE(DeleteFileW(loads.c_str()));
    ASSERT_TRUE(DeleteFileW(probe.c_str()));

    ASSERT_TRUE(install.write(L"data.txt", "old"));
    ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
    // The caller is the install directory's own command, as shipped.
    const harness::RunResult r =
        w.run(install.path(L"update-stage.exe"), w.hand_over_arguments(), env, elsewhere.dir());
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_TRUE(harness::wait_for_record(w.record())) << joined(lines_of(w.log()));
    ASSERT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
    EXPECT_EQ(install.read(L"data.txt"), "new");
    EXPECT_FALSE(harness::read_file(loads).has_value()) << "loaded into: " << harness::read_file(loads).value_or("");
  }
}

// The caller's relative install directory and log are the caller's: the
// watcher, which runs elsewhere, never reads them against its own current
// directory (before, the temporary directory, where another process of the
// user had put an update.exe of its own).
TEST(KitAttack, ARelativeInstallDirectoryIsTheCallersAndAnUpdateExePlantedInTempNeverRuns) {
  const WatchedInstall w;
  ASSERT_TRUE(w.ok());
  const InstallDir& install = w.install();
  ASSERT_TRUE(CopyFileW(harness::standin_exe().c_str(), harness::join(w.temp(), L"update.exe").c_str(), FALSE));
  ASSERT_TRUE(install.write(L"data.txt", "old"));
  ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
  const harness::RunResult r = w.command(L"hand-over . mirn.exe --log update.log --watch", {}, install.dir());
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const auto started = harness::wait_for_record(w.record());
  ASSERT_TRUE(started) << joined(lines_of(w.log()));
  EXPECT_EQ(started->at(L"exe"), install.path(L"mirn.exe"));
  EXPECT_EQ(started->at(L"command_line"), L"\"" + install.path(L"mirn.exe") + L"\"");
  ASSERT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
  EXPECT_EQ(install.read(L"data.txt"), "new");
  const std::vector<std::string> log = lines_of(w.log());
  EXPECT_NE(std::find(log.begin(), log.end(), "updater exit status: 0"), log.end()) << joined(log);

  // A drive-relative name means another file in every process.
  const std::wstring dir = install.dir();
  EXPECT_EQ(update_hand_over_watched(dir.c_str(), L"C:mirn.exe", w.log().c_str()),
            static_cast<DWORD>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(update_hand_over(dir.c_str(), L"C:mirn.exe", nullptr), static_cast<DWORD>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(update_check_staged(dir.c_str(), L"C:mirn.exe", nullptr, 0), static_cast<DWORD>(ERROR_BAD_PATHNAME));
  const harness::RunResult refused = w.command(L"hand-over " + linux_shell::argument(dir) + L" C:mirn.exe --log " +
                                               linux_shell::argument(w.log()) + L" --watch");
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_TRUE(refused.err.starts_with("update-stage: cannot hand over to the updater in ")) << refused.err;
}

// `link` as a symbolic link to the file `target` (which need not exist):
// under Wine a Linux one (CreateSymbolicLinkW makes nothing there).
bool make_file_link(const std::wstring& link, const std::wstring& target) {
  if (linux_shell::available()) {
    const auto from = linux_shell::unix_path(link);
    const auto to = linux_shell::unix_path(target);
    return from && to &&
           linux_shell::run("ln -s " + linux_shell::shell_word(*to) + " " + linux_shell::shell_word(*from)) == 0;
  }
  return CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

TEST(KitAttack, ALogThatIsALinkADeviceADirectoryOrASecondHardLinkIsRefusedAndNothingStarts) {
  const WatchedInstall w;
  ASSERT_TRUE(w.ok());
  const InstallDir& install = w.install();
  const InstallDir logs = plain_directory();
  const InstallDir other = plain_directory();  // another account's files
  ASSERT_TRUE(logs.ok() && other.ok());
  ASSERT_TRUE(install.write(L"data.txt", "old"));
  ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
  ASSERT_TRUE(other.write(L"theirs.txt", "theirs"));
  ASSERT_TRUE(other.write(L"linked.txt", "linked"));
  ASSERT_TRUE(logs.mkdir(L"folder.log"));
  const bool links = make_file_link(logs.path(L"dangling.log"), other.path(L"new.txt")) &&
                     make_file_link(logs.path(L"link.log"), other.path(L"theirs.txt"));
  ASSERT_TRUE(CreateHardLinkW(logs.path(L"second.log").c_str(), other.path(L"linked.txt").c_str(), nullptr));
  // Wine takes a Linux symbolic link to a file for the file itself, through
  // every call (only one to nothing shows as missing): the link to another
  // file is refused on Windows and on the in-memory Windows only, and its
  // row says so under Wine.
  struct Case {
    const char* name;
    std::wstring log;
    DWORD code;
    bool needs_links;
    const char* not_under_wine = nullptr;  // why the row cannot be tried there
  };
  const std::vector<Case> cases = {
      {"a link to a file that does not exist", logs.path(L"dangling.log"), kReparsePointEncountered, true},
      {"a link to another file", logs.path(L"link.log"), kReparsePointEncountered, true,
       "Wine has no link to a file that a Windows call can see (CreateSymbolicLinkW makes nothing, and a Linux "
       "symbolic link opens as the file it points at), so the log would be the other file itself; tried on Windows "
       "and on the in-memory Windows (tests/host/kit_attack_test.cpp)"},
      {"a device", L"NUL", ERROR_BAD_FILE_TYPE, false},
      {"a directory", logs.path(L"folder.log"), kDirectoryNotSupported, false},
      {"a second hard link", logs.path(L"second.log"), ERROR_TOO_MANY_LINKS, false},
      {"in a folder that does not exist", logs.path(L"missing\\update.log"), ERROR_PATH_NOT_FOUND, false},
  };
  const harness::ScopedEnv record(L"STANDIN_RECORD", w.record());
  const std::wstring dir = install.dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.not_under_wine != nullptr && harness::under_wine()) {
      std::printf("[ info     ] row \"%s\" not tried under Wine: %s\n", c.name, c.not_under_wine);
      continue;
    }
    if (c.needs_links && !links) {
      std::printf("[ info     ] row \"%s\" not tried here: no symbolic link to a file could be made\n", c.name);
      continue;
    }
    EXPECT_EQ(update_hand_over(dir.c_str(), L"mirn.exe", c.log.c_str()), c.code);
    EXPECT_EQ(update_hand_over_watched(dir.c_str(), L"mirn.exe", c.log.c_str()), c.code);
  }
  EXPECT_TRUE(watcher_copies(dir).empty());
  // Time for an updater to install and restart, had one started.
  EXPECT_FALSE(harness::wait_for_record(w.record(), milliseconds(3000)));
  EXPECT_EQ(install.read(L"data.txt"), "old");
  EXPECT_TRUE(install.has(L"_new_data.txt"));
  EXPECT_FALSE(harness::exists(other.path(L"new.txt"))) << "the dangling link's target was made";
  if (!harness::under_wine()) {
    EXPECT_EQ(other.read(L"theirs.txt"), "theirs");
  }
  EXPECT_EQ(other.read(L"linked.txt"), "linked");
  EXPECT_FALSE(harness::exists(logs.path(L"missing")));
}

// A launcher, service wrapper or IDE runs the application in a job that
// kills every process in it when it is closed (when the application has
// exited): the update must not be in that job.
class KillOnCloseJob {
 public:
  explicit KillOnCloseJob(bool breakaway_allowed) : job_(CreateJobObjectW(nullptr, nullptr)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (breakaway_allowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    ok_ = job_.valid() &&
          SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
  }
  bool ok() const { return ok_; }

  // Runs update-stage.exe with these arguments in the job, its standard
  // error into `err`, and returns its exit status once it has ended.
  std::optional<DWORD> run(const std::wstring& arguments, const std::wstring& err) {
    const harness::Handle nul = child::open_for_child(L"NUL", true);
    const harness::Handle err_file = child::open_for_child(err, true);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nul.get();
    startup.hStdError = err_file.get();
    std::wstring line = L"update-stage.exe " + arguments;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(harness::built_beside(L"update-stage.exe").c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
      return std::nullopt;
    }
    const harness::Handle process(info.hProcess);
    const harness::Handle thread(info.hThread);
    if (!AssignProcessToJobObject(job_.get(), process.get())) {
      TerminateProcess(process.get(), 1);
      return std::nullopt;
    }
    ResumeThread(thread.get());
    if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
  }
  // Kills whatever still runs in the job.
  void close() { job_.reset(); }

 private:
  harness::Handle job_;
  bool ok_ = false;
};

TEST(KitAttack, FromAKillOnCloseJobTheUpdateRunsOnOrNothingStarts) {
  struct Case {
    const char* name;
    bool watched;
    bool breakaway_allowed;
  };
  const std::vector<Case> cases = {
      {"plain, breakaway allowed", false, true},
      {"watched, breakaway allowed", true, true},
      {"plain, no breakaway", false, false},
      {"watched, no breakaway", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WatchedInstall w;
    ASSERT_TRUE(w.ok());
    const InstallDir& install = w.install();
    ASSERT_TRUE(install.write(L"data.txt", "old"));
    ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
    ASSERT_TRUE(harness::write_file(w.log(), "an earlier run\n"));
    const harness::ScopedEnv record(L"STANDIN_RECORD", w.record());
    KillOnCloseJob job(c.breakaway_allowed);
    ASSERT_TRUE(job.ok());
    // The update is still under way when the job is closed.
    harness::HeldFile held(install.path(L"data.txt"), FILE_SHARE_READ);
    ASSERT_TRUE(held.ok());
    const std::wstring err = harness::join(w.temp(), L"err.txt");
    const std::optional<DWORD> status = job.run(c.watched ? w.hand_over_arguments()
                                                          : L"hand-over " + linux_shell::argument(install.dir()) +
                                                                L" mirn.exe --log " + linux_shell::argument(w.log()),
                                                err);
    job.close();
    Sleep(500);
    held.release();
    ASSERT_TRUE(status);
    if (c.breakaway_allowed) {
      EXPECT_EQ(*status, 0u) << harness::read_file(err).value_or("");
      EXPECT_TRUE(harness::wait_for_record(w.record())) << joined(lines_of(w.log()));
      if (c.watched) {
        EXPECT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
      }
      EXPECT_EQ(install.read(L"data.txt"), "new") << joined(lines_of(w.log()));
    } else {
      EXPECT_EQ(*status, 1u);
      EXPECT_TRUE(harness::read_file(err).value_or("").starts_with("update-stage: cannot hand over to the updater in "))
          << harness::read_file(err).value_or("");
      EXPECT_FALSE(harness::wait_for_record(w.record(), milliseconds(3000)));
      EXPECT_EQ(install.read(L"data.txt"), "old");
      EXPECT_TRUE(install.has(L"_new_data.txt"));
      EXPECT_TRUE(watcher_copies(install.dir()).empty());
      EXPECT_EQ(harness::read_file(w.log()), "an earlier run\n");
    }
  }
}

// An updater that cannot start (1,000 random bytes for update.exe): the
// watched hand-over, which starts it itself, refuses with the code of that
// start, and nothing is started, copied or changed. (A watcher that cannot
// start the updater is tested on the in-memory Windows.)
TEST(KitAttack, AWatchedHandOverWhoseUpdaterCannotStartRefusesWithItsCode) {
  const WatchedInstall w;
  ASSERT_TRUE(w.ok());
  const InstallDir& install = w.install();
  std::mt19937 random(20240601);
  std::string garbage(1000, '\0');
  for (char& c : garbage) c = static_cast<char>(random() & 0xFF);
  ASSERT_TRUE(install.write(L"update.exe", garbage));
  ASSERT_TRUE(install.write(L"data.txt", "old"));
  ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
  const harness::RunResult r = w.hand_over();
  EXPECT_EQ(r.exit_code, 1u) << r.err;
  const std::string said = "update-stage: cannot hand over to the updater in " + harness::utf8(install.dir()) + ": ";
  EXPECT_TRUE(r.err.starts_with(said)) << r.err;
  EXPECT_NE(r.err.find("(os error 193)"), std::string::npos) << r.err;
  ASSERT_TRUE(wait_for_watchers());
  EXPECT_TRUE(watcher_copies(install.dir()).empty());
  EXPECT_FALSE(harness::wait_for_record(w.record(), std::chrono::milliseconds(2000))) << "the application was started";
  EXPECT_EQ(install.read(L"data.txt"), "old");
  EXPECT_EQ(install.read(L"_new_data.txt"), "new");
}

// The names of batch_names.h with X set as the attacker sets it. A % that
// cmd.exe would expand is refused by the check, both hand-overs and the
// watcher, and neither script runs (before, the attacker's ran, after a
// done update and again after a rollback). Every other name runs the real
// script: the updater starts it after a done update, the watcher after a
// rollback (a scanner holds the staged file, so the rename fails with 101).
TEST(KitAttack, ABatchScriptWhoseNameCmdWouldExpandIsRefusedAndTheOthersRun) {
  for (const batch_names::Name& n : batch_names::names()) {
    SCOPED_TRACE(n.name);
    const WatchedInstall w;
    ASSERT_TRUE(w.ok());
    const InstallDir& install = w.install();
    const batch_names::Attack attack(install);
    ASSERT_TRUE(attack.ok());
    ASSERT_TRUE(install.write(n.app, batch_names::kReal));
    ASSERT_TRUE(install.write(L"data.txt", "old"));
    ASSERT_TRUE(install.write(L"_new_data.txt", "new"));
    const std::wstring dir = install.dir();
    const std::string app = path8(install, n.app);
    if (!n.expands) {
      EXPECT_EQ(update_check_staged(dir.c_str(), n.app.c_str(), nullptr, 0), 0u);
      ASSERT_EQ(update_hand_over(dir.c_str(), n.app.c_str(), nullptr), 0u);
      EXPECT_TRUE(attack.wait_for_lines(1, milliseconds(120000)));
      EXPECT_EQ(install.read(L"data.txt"), "new");

      ASSERT_TRUE(install.write(L"_new_data.txt", "newer"));
      harness::HeldFile scanner(install.path(L"_new_data.txt"), FILE_SHARE_READ | FILE_SHARE_WRITE);
      ASSERT_TRUE(scanner.ok());
      ASSERT_EQ(update_hand_over_watched(dir.c_str(), n.app.c_str(), w.log().c_str()), 0u);
      ASSERT_TRUE(w.wait_for_end()) << joined(lines_of(w.log()));
      scanner.release();
      EXPECT_TRUE(attack.wait_for_lines(2, milliseconds(120000))) << joined(lines_of(w.log()));
      EXPECT_EQ(attack.ran(), (std::vector<std::string>{"real", "real --update-failed=101"}))
          << joined(lines_of(w.log()));
      EXPECT_EQ(install.read(L"data.txt"), "new");
      continue;
    }
    const std::string why = app +
                            ": a batch script whose path holds a %: cmd.exe would expand the %...% in its name, so "
                            "the updater and the watcher never start it";
    wchar_t problem[1024];
    EXPECT_EQ(update_check_staged(dir.c_str(), n.app.c_str(), problem, std::size(problem)),
              static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(harness::utf8(problem), why);
    EXPECT_EQ(update_hand_over(dir.c_str(), n.app.c_str(), nullptr), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(update_hand_over_watched(dir.c_str(), n.app.c_str(), w.log().c_str()),
              static_cast<DWORD>(ERROR_INVALID_NAME));
    const update_watch_options options{sizeof options, 60, L"Example"};
    EXPECT_EQ(update_hand_over_watched_ex(dir.c_str(), n.app.c_str(), w.log().c_str(), &options),
              static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_FALSE(harness::exists(w.log()));
    EXPECT_TRUE(watcher_copies(dir).empty());

    // A watcher started without the hand-over's check checks itself, and
    // does not start the script when it brings the application back.
    const child::Process watcher = start_watcher(w, n.app);
    ASSERT_TRUE(watcher.started()) << watcher.start_error();
    EXPECT_EQ(watcher.wait(milliseconds(30000)), 1u);
    const std::vector<std::string> expected = {
        "cannot hand over: " + why,
        "could not start " + app +
            ": a batch script's path cannot hold a %: cmd.exe would expand the %...% in its name",
    };
    EXPECT_EQ(lines_of(w.log()), expected) << joined(lines_of(w.log()));
    // Time for an updater to install and a script to run, had one started.
    EXPECT_FALSE(harness::wait_for_text(attack.record(), "", milliseconds(3000)))
        << joined(attack.ran()) << joined(lines_of(w.log()));
    EXPECT_EQ(install.read(L"data.txt"), "old");
    EXPECT_EQ(install.read(L"_new_data.txt"), "new");
  }
}

}  // namespace
