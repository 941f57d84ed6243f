// The metadata probe: a path's attributes, following links.
#pragma once

#include <cstdint>
#include <optional>

#include "core/platform.h"
#include "core/vocabulary.h"

// Which file a handle opened: volume serial number and file index.
struct FileIdentity {
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity in what GetFileInformationByHandle gave.
FileIdentity identity_in(const win::BY_HANDLE_FILE_INFORMATION& info);
// The identity of the file that `file` has open: the error of
// GetFileInformationByHandle.
Result<FileIdentity> identity_of(win::HANDLE file);

struct Metadata {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;         // valid when the reparse-point attribute is set
  std::optional<FileIdentity> identity;  // read only on request; absent when taken from a listing
};

// Whether the probe also reads the file's identity (one more query).
enum class Identity { skip, read };

// True for a reparse point whose tag is a name surrogate (a link).
bool is_name_surrogate_link(const Metadata& m);

// Opens the path for no access and reads its attributes and reparse tag,
// falling back to the parent's listing when the open is denied or shared
// away, and retrying without following links on ERROR_CANT_ACCESS_FILE.
// With Identity::read it also reads the volume serial number and file index
// through the same handle.
Result<Metadata> probe_metadata(const Path& path, Identity identity = Identity::skip);

// True when the probe succeeds, for every reason it can fail false.
bool path_exists(const Path& path);
