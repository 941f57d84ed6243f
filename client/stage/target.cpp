#include "client/stage/target.h"

#include <algorithm>
#include <vector>

#include "client/base/arguments.h"
#include "client/base/target_names.h"
#include "client/files/file_moves.h"
#include "client/platform/platform.h"
#include "core/hand_over_names.h"
#include "core/listing.h"
#include "core/paths.h"
#include "core/probe.h"

using namespace win;

Path target_of(const Path& staged) {
  const std::u16string_view name = file_name(staged).value_or(u"");
  return join_path(parent_path(staged).value_or(Path()), name.substr(std::min(name.size(), kStagingPrefix.size())));
}

namespace {

// The code for a listed file name whose staged name would be too long.
DWORD check_staged_length(std::u16string_view name) {
  return kStagingPrefix.size() + name.size() > kMaxNameUnits ? ERROR_FILENAME_EXCED_RANGE : 0;
}

// The directory entry itself, links not followed: its attributes, reparse
// tag and name as the directory holds it.
struct DirectoryEntry {
  Metadata metadata;
  std::u16string name;
};

Result<DirectoryEntry> entry_of(const Path& path) {
  auto converted = to_platform_path(path);
  if (!converted.ok()) return converted.error();
  WIN32_FIND_DATAW data{};
  UniqueFind search(FindFirstFileW(converted->c_str(), &data));
  if (!search.valid()) return Error::os(GetLastError());
  Entry found = found_entry(data);
  DirectoryEntry entry;
  entry.metadata.attributes = found.attributes;
  entry.metadata.reparse_tag = found.reparse_tag;
  entry.name = std::move(found.name);
  return entry;
}

// The entry's name as the directory lists it: the long name where the
// piece was its short (8.3) name, the listing's case. The updater's walk
// meets the staged file under the listed name, so that name is the one
// checked and staged under.
Result<std::u16string> listed_name(const DirectoryEntry& entry) {
  if (const DWORD code = piece_defect(entry.name)) return Error::os(code);
  return entry.name;
}

// The checked pieces of a target and its directory as the listings name
// it: every piece on the way an existing plain directory, no link.
struct Way {
  std::vector<std::u16string_view> pieces;
  Path directory;
};

// The directory that the pieces before the last lead to, as the listings
// name it.
Result<Path> directory_on_way(const Path& install_dir, const std::vector<std::u16string_view>& pieces) {
  Path directory = install_dir;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto entry = entry_of(join_path(directory, pieces[i]));
    if (!entry.ok()) return is_missing(entry.error()) ? Error::os(ERROR_PATH_NOT_FOUND) : entry.error();
    // A link on the way could lead out of the install directory.
    if (is_name_surrogate_link(entry->metadata)) return Error::os(ERROR_REPARSE_POINT_ENCOUNTERED);
    if ((entry->metadata.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error::os(ERROR_PATH_NOT_FOUND);
    auto name = listed_name(*entry);
    if (!name.ok()) return name.error();
    directory = join_path(directory, *name);
  }
  return directory;
}

// directory_on_way, looked up once per cache for the pieces before the
// last as the target spells them.
Result<Path> cached_directory(WayCache& cache, const Path& install_dir, std::u16string_view target,
                              const std::vector<std::u16string_view>& pieces) {
  const std::u16string_view relative = target.substr(0, target.size() - pieces.back().size());
  auto known = cache.directories.find(relative);
  if (known == cache.directories.end()) {
    known = cache.directories.emplace(Path(relative), directory_on_way(install_dir, pieces)).first;
  }
  return known->second;
}

Result<Way> find_way(const Path& install_dir, std::u16string_view target, WayCache* cache) {
  auto pieces = split_target(target);
  if (!pieces.ok()) return pieces.error();
  if (install_dir.size() + 1 + target.size() > kMaxPathUnits) return Error::os(ERROR_FILENAME_EXCED_RANGE);
  auto directory = cache != nullptr ? cached_directory(*cache, install_dir, target, *pieces)
                                    : directory_on_way(install_dir, *pieces);
  if (!directory.ok()) return directory.error();
  return Way{std::move(pieces.value()), std::move(directory.value())};
}

// The target's entry: from the cache's listing of its directory where it
// holds the name as given, else by its own lookup.
Result<DirectoryEntry> target_entry(const Path& directory, std::u16string_view name, WayCache* cache) {
  const Path path = join_path(directory, name);
  if (cache != nullptr) {
    if (auto converted = to_platform_path(path); converted.ok()) {
      if (const Entry* listed = listed_entry(*cache, *converted)) {
        DirectoryEntry entry;
        entry.metadata.attributes = listed->attributes;
        entry.metadata.reparse_tag = listed->reparse_tag;
        entry.name = listed->name;
        return entry;
      }
    }
  }
  return entry_of(path);
}

StagePlace place_of(Path directory, std::u16string_view name) {
  StagePlace place;
  place.staged = join_path(directory, Path(kStagingPrefix.begin(), kStagingPrefix.end()) + Path(name));
  place.target = join_path(directory, name);
  place.directory = std::move(directory);
  return place;
}

// A target in the kit's folder, which holds the kit's files only (before
// anything is looked at).
DWORD check_kit_folder(std::u16string_view target) { return in_kit_folder(target) ? ERROR_ACCESS_DENIED : 0; }

}  // namespace

Result<StagePlace> stage_place(const Path& install_dir, std::u16string_view target, WayCache* cache) {
  auto way = find_way(install_dir, target, cache);
  if (!way.ok()) return way.error();
  auto entry = target_entry(way->directory, way->pieces.back(), cache);
  if (!entry.ok()) return is_missing(entry.error()) ? Error::os(ERROR_FILE_NOT_FOUND) : entry.error();
  if (entry->metadata.attributes & FILE_ATTRIBUTE_DIRECTORY) return Error::os(ERROR_DIRECTORY_NOT_SUPPORTED);
  auto name = listed_name(*entry);
  if (!name.ok()) return name.error();
  if (const DWORD code = check_staged_length(*name)) return Error::os(code);
  if (way->pieces.size() == 1 && equal_ignoring_ascii_case(*name, kUpdaterName)) return Error::os(ERROR_BUSY);
  return place_of(std::move(way->directory), *name);
}

const Entry* listed_entry(WayCache& cache, const Path& path) {
  auto directory = parent_path(path);
  auto name = file_name(path);
  if (!directory || !name) return nullptr;
  auto known = cache.listings.find(*directory);
  if (known == cache.listings.end()) {
    auto& listing = cache.listings[Path(*directory)];
    WIN32_FIND_DATAW data{};
    UniqueFind search(FindFirstFileExW((Path(*directory) + u"\\*").c_str(), &data));
    if (search.valid()) {
      std::unordered_map<std::u16string, Entry> entries;
      do {
        Entry e = found_entry(data);
        if (e.name != u"." && e.name != u"..") {
          std::u16string key = e.name;
          entries.emplace(std::move(key), std::move(e));
        }
      } while (FindNextFileW(search.get(), &data));
      if (GetLastError() == ERROR_NO_MORE_FILES) listing = std::move(entries);
    }
    known = cache.listings.find(*directory);
  }
  if (!known->second) return nullptr;
  auto found = known->second->find(std::u16string(*name));
  return found == known->second->end() ? nullptr : &found->second;
}

Result<StagePlace> removal_place(const Path& install_dir, std::u16string_view target, bool& exists) {
  exists = false;
  if (const DWORD code = check_kit_folder(target)) return Error::os(code);
  auto way = find_way(install_dir, target, nullptr);
  if (!way.ok()) return way.error();
  auto entry = entry_of(join_path(way->directory, way->pieces.back()));
  if (!entry.ok()) {
    if (!is_missing(entry.error())) return entry.error();
    if (const DWORD code = kit_name_defect(way->pieces.size(), way->pieces.back())) return Error::os(code);
    return place_of(std::move(way->directory), way->pieces.back());
  }
  if (entry->metadata.attributes & FILE_ATTRIBUTE_DIRECTORY) return Error::os(ERROR_DIRECTORY_NOT_SUPPORTED);
  auto name = listed_name(*entry);
  if (!name.ok()) return name.error();
  if (const DWORD code = check_staged_length(*name)) return Error::os(code);
  if (way->pieces.size() == 1 && equal_ignoring_ascii_case(*name, kUpdaterName)) return Error::os(ERROR_BUSY);
  if (const DWORD code = kit_name_defect(way->pieces.size(), *name)) return Error::os(code);
  exists = true;
  return place_of(std::move(way->directory), *name);
}

Result<StagePlace> new_file_place(const Path& install_dir, std::u16string_view target) {
  if (const DWORD code = check_kit_folder(target)) return Error::os(code);
  auto way = find_way(install_dir, target, nullptr);
  if (!way.ok()) return way.error();
  const std::u16string_view name = way->pieces.back();
  if (const DWORD code = kit_name_defect(way->pieces.size(), name)) return Error::os(code);
  auto entry = entry_of(join_path(way->directory, name));
  if (entry.ok()) {
    return Error::os((entry->metadata.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_DIRECTORY_NOT_SUPPORTED
                                                                                  : ERROR_FILE_EXISTS);
  }
  if (!is_missing(entry.error())) return entry.error();
  return place_of(std::move(way->directory), name);
}
