#include "client/store/install_lock.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "client/platform/platform.h"
#include "core/hand_over_names.h"
#include "core/handles.h"
#include "core/paths.h"
#include "core/probe.h"
#include "core/text.h"

using namespace win;

namespace {

constexpr std::u16string_view kSession = u"Local\\";

// Whether opening the file with this access and every sharing fails
// because another process holds it without sharing.
bool held_without_sharing(const Path& path, DWORD access) {
  UniqueFile file(CreateFileW(path.c_str(), access, kShareAll, OPEN_EXISTING, 0));
  return !file.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// The names that this process has made, each with the install directory
// (platform form) and its file index when it was made. Asking for the
// volume's serial number takes a round trip through Wine's mount manager
// (about 1 ms, more than the rest of a stage of a small file), and an
// application stages file after file in one directory: a directory that
// still has the index it had is taken to be the one named then. Only the
// last few are kept.
struct KnownName {
  Path directory;
  std::uint64_t index = 0;
  Path name;
};
constexpr std::size_t kKnownNames = 8;
SRWLOCK known_lock{};
std::vector<KnownName>& known_names() {
  static std::vector<KnownName> names;
  return names;
}

std::optional<Path> known_name(const Path& directory, std::uint64_t index) {
  ExclusiveLock held(known_lock);
  for (const KnownName& k : known_names()) {
    if (k.index == index && k.directory == directory) return k.name;
  }
  return std::nullopt;
}

void remember_name(const Path& directory, std::uint64_t index, const Path& name) {
  ExclusiveLock held(known_lock);
  std::vector<KnownName>& names = known_names();
  if (names.size() == kKnownNames) names.erase(names.begin());
  names.push_back(KnownName{directory, index, name});
}

// The directory's file index alone, which asks nothing of its volume.
Result<std::uint64_t> index_of(HANDLE directory) {
  IO_STATUS_BLOCK io{};
  FILE_INTERNAL_INFORMATION internal{};
  const NTSTATUS queried = NtQueryInformationFile(directory, &io, &internal, sizeof internal, FileInternalInformation);
  if (queried < 0) return Error::os(RtlNtStatusToDosError(queried));
  return static_cast<std::uint64_t>(internal.IndexNumber);
}

// The lock's name: "Local\\UpdateKit-{volume}-{file index}" of the install
// directory, in the session's own namespace (no access asked: nobody's
// share mode is in the way).
Result<Path> name_of_open(const Path& dir, HANDLE handle) {
  auto index = index_of(handle);
  if (!index.ok()) return index.error();
  if (auto known = known_name(dir, *index)) return std::move(*known);
  auto identity = identity_of(handle);
  if (!identity.ok()) return identity.error();
  char text[48];
  std::snprintf(text, sizeof text, "UpdateKit-%08X-%016llX", static_cast<unsigned>(identity->volume),
                static_cast<unsigned long long>(identity->index));
  Path name = Path(kSession) + to_utf16(text);
  if (*index == identity->index) remember_name(dir, *index, name);
  return name;
}

Result<Path> lock_name(const KitPaths& kit) {
  auto dir = to_platform_path(kit.install_dir);
  if (!dir.ok()) return dir.error();
  UniqueFile handle(CreateFileW(dir->c_str(), 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle.valid()) return Error::os(GetLastError());
  return name_of_open(*dir, handle.get());
}

// Whether an event of this name exists: one that this process may not open
// (ERROR_ACCESS_DENIED: an elevated watcher's) exists as well.
bool exists(const Path& name) {
  UniqueHandle event(OpenEventW(SYNCHRONIZE, name.c_str()));
  return event.valid() || GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace

Result<UniqueHandle> take_install_lock(const KitPaths& kit) {
  // The watched update's files go there: a folder that is a link is
  // refused before anything runs.
  if (Status folder = ensure_plain_directory(kit.folder); !folder.ok()) return folder.error();
  auto name = lock_name(kit);
  if (!name.ok()) return name.error();
  UniqueHandle lock(CreateEventW(name->c_str()));
  // An event that this process may not open is an elevated watcher's.
  if (!lock.valid()) return Error::os(GetLastError() == ERROR_ACCESS_DENIED ? ERROR_BUSY : GetLastError());
  if (GetLastError() == ERROR_ALREADY_EXISTS) return Error::os(ERROR_BUSY);
  return lock;
}

bool holds_install_lock(const KitPaths& kit, HANDLE handle) {
  auto name = lock_name(kit);
  if (!name.ok() || handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  UniqueHandle lock(OpenEventW(SYNCHRONIZE, name->c_str()));
  if (!lock.valid()) return false;
  // A Windows without the comparison: the event is there, and the
  // hand-over that made it handed this handle.
  return CompareObjectHandles(lock.get(), handle) || GetLastError() == ERROR_PROC_NOT_FOUND;
}

bool watched_update_runs(const KitPaths& kit) {
  auto name = lock_name(kit);
  return name.ok() && exists(*name);
}

DWORD busy_while_watched(const KitPaths& kit) { return watched_update_runs(kit) ? ERROR_BUSY : 0; }

Result<Path> install_lock_name(const KitPaths& kit) { return lock_name(kit); }

Result<Path> install_lock_name(const Path& platform_dir, HANDLE directory) {
  return name_of_open(platform_dir, directory);
}

DWORD busy_while_held(const Path& name) { return exists(name) ? ERROR_BUSY : 0; }

bool updater_runs(const Path& install_dir) {
  auto updater = to_platform_path(join_path(install_dir, kUpdaterName));
  return updater.ok() && held_without_sharing(*updater, GENERIC_WRITE);
}

void forget_install_lock_names() { known_names().clear(); }
