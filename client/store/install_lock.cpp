#include "client/store/install_lock.h"

#include "client/files/fingerprint.h"
#include "client/store/kit_folder.h"
#include "client/platform/platform.h"
#include "core/hand_over_names.h"
#include "core/paths.h"
#include "core/probe.h"

using namespace win;

namespace {

// Whether opening the file with this access and every sharing fails
// because another process holds it without sharing.
bool held_without_sharing(const Path& path, DWORD access) {
  UniqueFile file(CreateFileW(path.c_str(), access, kShareAll, OPEN_EXISTING, 0));
  return !file.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

Result<UniqueFile> take_install_lock(const KitPaths& kit) {
  if (Status folder = ensure_plain_directory(kit.folder); !folder.ok()) return folder.error();
  UniqueFile lock(CreateFileW(kit.lock.c_str(), GENERIC_READ, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  if (!lock.valid()) return Error::os(GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_BUSY : GetLastError());
  return lock;
}

bool holds_install_lock(const KitPaths& kit, HANDLE handle) {
  auto lock = fingerprint_of(kit.lock);
  if (!lock.ok() || !*lock) return false;
  auto held = identity_of(handle);
  return held.ok() && (*lock)->identity == *held;
}

bool watched_update_runs(const KitPaths& kit) { return held_without_sharing(kit.lock, GENERIC_READ); }

bool updater_runs(const Path& install_dir) {
  auto updater = to_platform_path(join_path(install_dir, kUpdaterName));
  return updater.ok() && held_without_sharing(*updater, GENERIC_WRITE);
}
