// The file steps of a watched update: what a file is (its fingerprint),
// and renames and deletes that wait while another process holds a file.
#pragma once

#include <map>
#include <optional>

#include "client/store/journal.h"
#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// How long a rename or delete is retried while another process (a
// scanner, an indexer, an application still closing) holds one of its
// files: every kHeldPauseMs, kHeldAttempts times (a minute).
inline constexpr win::DWORD kHeldPauseMs = 100;
inline constexpr int kHeldAttempts = 600;

// The volume serials of the directories that one operation's fingerprints
// meet (a keep step, a judge): a file lies on its directory's volume, so
// the serial, slow to ask for under Wine, is read once per directory.
// Made for one operation and dropped after it: a directory may be another
// volume's later (a junction changed, a volume mounted there).
class VolumeSerials {
 public:
  // The serial of the volume that `directory` (platform form) lies on, a
  // junction or link in its place followed, as GetFileInformationByHandle
  // gives it for the files in it; the code of opening the directory or of
  // reading its information.
  Result<win::DWORD> of(const Path& directory);

 private:
  std::map<Path, win::DWORD> known_;
};

// The entry's own fingerprint (links not followed), nullopt when nothing
// is there; the code of opening it or of reading its information (or its
// directory's volume serial) otherwise. `path` is in platform form. The
// values are those of GetFileInformationByHandle, which the volume's serial
// aside asks for the file's own information only.
Result<std::optional<Fingerprint>> fingerprint_of(const Path& path, VolumeSerials& serials);
// The same with the serial read for this call alone.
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
