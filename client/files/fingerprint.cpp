#include "client/files/fingerprint.h"

#include "client/files/file_moves.h"
#include "client/platform/platform.h"
#include "core/handles.h"
#include "core/paths.h"

using namespace win;

Result<DWORD> VolumeSerials::of(const Path& directory) {
  if (auto known = known_.find(directory); known != known_.end()) return known->second;
  // No access asked: no share mode of another process stands in the way.
  UniqueFile dir(CreateFileW(directory.c_str(), 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!dir.valid()) return Error::os(GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) return Error::os(GetLastError());
  known_.emplace(directory, info.dwVolumeSerialNumber);
  return info.dwVolumeSerialNumber;
}

Result<std::optional<Fingerprint>> fingerprint_of(const Path& path, VolumeSerials& serials) {
  // No access asked: no share mode of another process stands in the way.
  UniqueFile file(CreateFileW(path.c_str(), 0, kShareAll, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file.valid()) {
    if (is_missing(GetLastError())) return std::optional<Fingerprint>();
    return Error::os(GetLastError());
  }
  IO_STATUS_BLOCK io{};
  FILE_INTERNAL_INFORMATION internal{};
  const NTSTATUS queried = NtQueryInformationFile(file.get(), &io, &internal, sizeof internal, FileInternalInformation);
  if (queried < 0) return Error::os(RtlNtStatusToDosError(queried));
  FILE_STANDARD_INFO standard{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
    return Error::os(GetLastError());
  }
  Fingerprint f;
  // The link itself is opened, not what it names: it lies in the directory.
  // A path without one (a volume's root) is its own.
  if (auto directory = parent_path(path)) {
    auto serial = serials.of(*directory);
    if (!serial.ok()) return serial.error();
    f.identity.volume = *serial;
  } else {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return Error::os(GetLastError());
    f.identity.volume = info.dwVolumeSerialNumber;
  }
  f.identity.index = static_cast<std::uint64_t>(internal.IndexNumber);
  f.size = static_cast<std::uint64_t>(standard.EndOfFile);
  f.write_time = static_cast<std::uint64_t>(basic.LastWriteTime);
  return std::optional<Fingerprint>(f);
}

Result<std::optional<Fingerprint>> fingerprint_of(const Path& path) {
  VolumeSerials serials;
  return fingerprint_of(path, serials);
}

bool same_file(const Fingerprint& seen, const Fingerprint& recorded, bool copied) {
  if (!copied) return seen.identity == recorded.identity;
  return seen.identity.volume == recorded.identity.volume && seen.size == recorded.size &&
         seen.write_time == recorded.write_time;
}
