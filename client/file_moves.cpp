#include "client/file_moves.h"

#include "client/platform.h"
#include "core/probe.h"

using namespace win;

namespace {

bool is_held(DWORD code) { return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION; }
bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Calls `step` until it succeeds, fails otherwise than by a held file, or
// has been tried kHeldAttempts times.
template <class Step>
Status retry_while_held(Step&& step) {
  DWORD code = 0;
  for (int attempt = 0; attempt < kHeldAttempts; ++attempt) {
    // The pause comes before every try but the first: 600 tries wait 599 times 100 ms, just under
    // a minute, and the last failure returns at once.
    if (attempt > 0) Sleep(kHeldPauseMs);
    if (step()) return success();
    code = GetLastError();
    if (!is_held(code)) break;
  }
  return Error::os(code);
}

}  // namespace

Result<std::optional<Fingerprint>> fingerprint_of(const Path& path) {
  // No access asked: no share mode of another process stands in the way.
  UniqueFile file(CreateFileW(path.c_str(), 0, kShareAll, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file.valid()) {
    if (is_missing(GetLastError())) return std::optional<Fingerprint>();
    return Error::os(GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return Error::os(GetLastError());
  Fingerprint f;
  f.identity = identity_in(info);
  f.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  f.write_time = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  return std::optional<Fingerprint>(f);
}

bool same_file(const Fingerprint& seen, const Fingerprint& recorded, bool copied) {
  if (!copied) return seen.identity == recorded.identity;
  return seen.identity.volume == recorded.identity.volume && seen.size == recorded.size &&
         seen.write_time == recorded.write_time;
}

Status move_waiting(const Path& from, const Path& to, DWORD flags) {
  return retry_while_held([&] { return MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH); });
}

Status delete_waiting(const Path& path) {
  Status deleted = retry_while_held([&] { return DeleteFileW(path.c_str()); });
  // A missing file ends the retries at once, so this also covers a file that another process
  // removed between two tries.
  if (!deleted.ok() && is_missing(static_cast<DWORD>(deleted.error().code))) return success();
  return deleted;
}
