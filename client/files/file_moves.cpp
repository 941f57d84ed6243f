#include "client/files/file_moves.h"

using namespace win;

Status move_waiting(const Path& from, const Path& to, DWORD flags) {
  return retry_while_held([&] { return MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH); });
}

Status delete_waiting(const Path& path) {
  Status deleted = retry_while_held([&] { return DeleteFileW(path.c_str()); });
  if (!deleted.ok() && is_missing(deleted.error())) return success();
  return deleted;
}
