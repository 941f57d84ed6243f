// What a file is: its fingerprint (identity, size, last write time), read
// without asking for any access, with the volume serials of one
// operation's directories read once each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/platform.h"
#include "core/probe.h"
#include "core/vocabulary.h"

// What a file was: its identity, and (for a volume whose file indexes
// change at a rename, such as FAT) its size and last write time.
struct Fingerprint {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;
  bool operator==(const Fingerprint&) const = default;
};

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
