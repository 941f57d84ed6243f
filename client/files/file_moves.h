// The file steps of a watched update that wait while another process
// holds a file: renames and deletes retried for a while, and the one test
// of a missing file.
#pragma once

#include "client/base/periods.h"
#include "client/platform/platform.h"
#include "core/vocabulary.h"

// Whether a code says that a file (or its directory) is not there.
inline bool is_missing(win::DWORD code) {
  return code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND;
}
inline bool is_missing(const Error& error) { return error.is_os() && is_missing(static_cast<win::DWORD>(error.code)); }

// Whether a code says that another process holds the file.
inline bool is_held(win::DWORD code) {
  return code == win::ERROR_ACCESS_DENIED || code == win::ERROR_SHARING_VIOLATION;
}

// Calls `step` (true on success, the last error set otherwise) until it
// succeeds, fails otherwise than by a held file, or `period` has passed in
// tries a held pause apart. The last code on failure.
// `held` says which codes are a held file (is_held by default).
template <class Step>
Status retry_while_held(Step&& step, win::DWORD period = periods::kHeldRetryMs, bool (*held)(win::DWORD) = is_held) {
  win::DWORD code = 0;
  for (int attempt = 0; attempt < periods::tries(period, periods::kHeldPauseMs); ++attempt) {
    if (attempt > 0) win::Sleep(periods::kHeldPauseMs);
    if (step()) return success();
    code = win::GetLastError();
    if (!held(code)) break;
  }
  return Error::os(code);
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH (and `flags`), retried while a
// file is held (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION). Paths in
// platform form; the last code on failure.
Status move_waiting(const Path& from, const Path& to, win::DWORD flags);
// DeleteFileW, retried the same way; a missing file is no failure.
Status delete_waiting(const Path& path);
