// The watched and the plain hand-over attacked as another process of the
// same user would attack them: a bcrypt.dll planted where the user can
// write, a relative install directory with an update.exe planted in the
// temporary directory, logs that are links, devices, directories or hard
// links, a kill-on-close job, and an updater that cannot start.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/update_client.h"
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
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                        nullptr, &key_, nullptr) != ERROR_SUCCESS) {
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

}  // namespace
