// The metadata probe: a path's attributes, following links.
#pragma once

#include <cstdint>
#include <optional>

#include "update/platform.h"

// Which file a handle opened: volume serial number and file index.
struct FileIdentity {
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Metadata {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;           // valid when the reparse-point attribute is set
  std::optional<FileIdentity> identity;    // absent when taken from a directory listing
};

// True for a reparse point whose tag is a name surrogate (a link).
bool is_name_surrogate_link(const Metadata& m);

// Opens the path for no access and reads its attributes, falling back to the
// parent's listing when the open is denied or shared away, and retrying
// without following links on ERROR_CANT_ACCESS_FILE.
Result<Metadata> probe_metadata(const Path& path);

// True when the probe succeeds, for every reason it can fail false.
bool path_exists(const Path& path);
