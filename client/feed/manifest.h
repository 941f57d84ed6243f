// The feed's release manifest: the version and, for every file of the
// release, its path below the install directory, its size and its SHA-256.
// UTF-8 JSON of the kit's own format, read and written by pure functions:
//
//   {"format":1,"version":"2.0.1","files":[
//     {"path":"bin\\core.dll","size":123,"sha256":"<64 lowercase hex digits>"}]}
//
// Members that the format does not name are ignored, at every level, so
// that a later kit can add some; a format above 1 is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/sha256.h"
#include "core/vocabulary.h"

// The limits of a manifest that the kit reads: its size in bytes, its
// number of files, and a path's length in UTF-16 units. A file's size is a
// JSON integer of at most 2^53 - 1, which every JSON reader holds exactly.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxManifestFiles = 100000;
inline constexpr std::size_t kMaxManifestPathUnits = 1024;
inline constexpr std::uint64_t kMaxManifestFileSize = (std::uint64_t{1} << 53) - 1;
inline constexpr std::uint64_t kManifestFormat = 1;

struct ManifestFile {
  Path path;  // relative, `\` between its pieces
  std::uint64_t size = 0;
  Digest sha256{};

  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  std::string version;  // dotted numbers (client/feed/version.h)
  std::vector<ManifestFile> files;

  bool operator==(const Manifest&) const = default;
};

// The code for a path that a manifest may not name, by the kit's target
// rules (client/base/target_names.h) with `\` alone between the pieces and
// `update.exe` allowed (the release's updater becomes the next updater):
// ERROR_BAD_PATHNAME, ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE or
// ERROR_ACCESS_DENIED (the kit's folder), as those rules give them; 0 for
// a path it may name.
win::DWORD manifest_path_defect(std::u16string_view path);

// The manifest that `bytes` hold. Refused:
// - ERROR_INVALID_DATA: more than kMaxManifestBytes, no JSON object, a
//   member of the format missing or of another type, a version that is not
//   dotted numbers, a size that is no integer up to kMaxManifestFileSize, a
//   digest that is not 64 lowercase hexadecimal digits, more than
//   kMaxManifestFiles files or a path longer than kMaxManifestPathUnits,
//   and two files whose paths are the same (ASCII case ignored) or one of
//   which lies below the other;
// - ERROR_REVISION_MISMATCH: a format other than 1;
// - a path's code from manifest_path_defect.
Result<Manifest> read_manifest(std::string_view bytes);

// The manifest as UTF-8 JSON on one line, in the order its files are in;
// read_manifest gives it back.
std::string write_manifest(const Manifest& manifest);

// The lowercase hexadecimal digits of a digest.
std::string digest_hex(const Digest& digest);
