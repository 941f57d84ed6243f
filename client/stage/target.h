// Where a target's new version is staged: the checks of a target named
// relative to the install directory, and the names of the kit's files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/base/target_names.h"
#include "core/listing.h"
#include "core/vocabulary.h"

struct StagePlace {
  Path directory;  // the target's directory
  Path target;
  Path staged;  // "_new_" + name beside the target
};

// Checks `target` (relative to the install directory, which exists) and
// finds its place; the error codes are those of update_stage_begin in
// client/api/update_client.h. A piece named by its short (8.3) name is placed
// under the name the directory lists (the long one), which is checked as
// well. Touches nothing: it only looks. With a cache, the directories on
// the way are looked up once for all the targets placed with it.
struct WayCache;
Result<StagePlace> stage_place(const Path& install_dir, std::u16string_view target, WayCache* cache = nullptr);

// The directories on the way to targets looked up once for many targets in
// a row (a check of every staged file): each directory of the install
// directory is looked up once for all the targets below it. Kept for one
// pass only, since directories may change between passes.
struct WayCache {
  // The directory that the pieces before a target's last lead to, keyed by
  // those pieces as the target spells them: as the listings name it, or
  // why there is none.
  std::map<Path, Result<Path>, std::less<>> directories;
  // The entries of each directory that holds a target, keyed by the
  // directory in platform form and each by its name as listed: read once
  // in one listing, none when it could not be read to its end.
  std::map<Path, std::optional<std::unordered_map<std::u16string, Entry>>> listings;
};

// The entry that the directory's listing holds under exactly this name
// (`path` in platform form), null when the listing has no such name or
// could not be read: a caller then looks the name up itself, which also
// finds another case of it or its short name.
const Entry* listed_entry(WayCache& cache, const Path& path);

// The place of a file that the new version adds, with the same checks as
// stage_place on the pieces on the way (a piece named by its short name
// is placed under its long one); the file itself must not exist yet:
// ERROR_FILE_EXISTS when it does, ERROR_DIRECTORY_NOT_SUPPORTED when a
// directory has its name. The kit's own names are refused as well:
// ERROR_ACCESS_DENIED for a target in the kit's folder (_update_kit),
// ERROR_INVALID_NAME for a name of the kit's temporary files, or (in the
// install directory itself) update.exe.next or a watcher's copy. Only
// looks.
Result<StagePlace> new_file_place(const Path& install_dir, std::u16string_view target);

// The place of a file that the new version drops: stage_place's checks,
// and the kit's own names refused as for new_file_place. A target that is
// not there (its directory is) is no error: its place under the name
// given, with `exists` false. Only looks.
Result<StagePlace> removal_place(const Path& install_dir, std::u16string_view target, bool& exists);

// The target of a staged path: the same directory, the name without the
// prefix.
Path target_of(const Path& staged);
