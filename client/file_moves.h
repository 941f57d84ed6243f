// The file steps of a watched update: what a file is (its fingerprint),
// and renames and deletes that wait while another process holds a file.
#pragma once

#include <optional>

#include "client/journal.h"
#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// How long a rename or delete is retried while another process (a
// scanner, an indexer, an application still closing) holds one of its
// files: every kHeldPauseMs, kHeldAttempts times (a minute).
inline constexpr win::DWORD kHeldPauseMs = 100;
inline constexpr int kHeldAttempts = 600;

// The entry's own fingerprint (links not followed), nullopt when nothing
// is there; the code of opening it or of reading its information
// otherwise. `path` is in platform form.
Result<std::optional<Fingerprint>> fingerprint_of(const Path& path);

// Whether a file seen now is the one recorded: the same identity, or, for
// a file kept as a copy (a volume whose file indexes change at a rename),
// the same volume, size and last write time.
bool same_file(const Fingerprint& seen, const Fingerprint& recorded, bool copied);

// MoveFileExW with MOVEFILE_WRITE_THROUGH (and `flags`), retried while a
// file is held (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION). Paths in
// platform form; the last code on failure.
Status move_waiting(const Path& from, const Path& to, win::DWORD flags);
// DeleteFileW, retried the same way; a missing file is no failure.
Status delete_waiting(const Path& path);
