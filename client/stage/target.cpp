#include "client/stage/target.h"

#include <algorithm>
#include <vector>

#include "client/base/arguments.h"
#include "client/store/kit_folder.h"
#include "client/files/file_moves.h"
#include "client/platform/platform.h"
#include "core/hand_over_names.h"
#include "core/listing.h"
#include "core/paths.h"
#include "core/probe.h"

using namespace win;

bool is_device_name(std::u16string_view piece) {
  std::u16string_view base = piece.substr(0, piece.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  for (const std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL"}) {
    if (equal_ignoring_ascii_case(base, device)) return true;
  }
  if (base.size() != 4) return false;
  const char16_t number = base[3];
  const bool numbered =
      (number >= u'0' && number <= u'9') || number == u'\u00B9' || number == u'\u00B2' || number == u'\u00B3';
  return numbered &&
         (equal_ignoring_ascii_case(base.substr(0, 3), u"COM") || equal_ignoring_ascii_case(base.substr(0, 3), u"LPT"));
}

Path target_of(const Path& staged) {
  const std::u16string_view name = file_name(staged).value_or(u"");
  return join_path(parent_path(staged).value_or(Path()), name.substr(std::min(name.size(), kStagingPrefix.size())));
}

bool names_device(std::u16string_view target) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i < target.size() && !is_separator(target[i])) continue;
    if (is_device_name(target.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

namespace {

constexpr std::size_t kMaxNameUnits = 255;
constexpr std::size_t kRandomDigits = 16;

bool is_forbidden_in_name(char16_t c) {
  return c < 0x20 || std::u16string_view(u"<>:\"|?*").find(c) != std::u16string_view::npos;
}

// The code for a piece of the target that the updater could not stage
// under, or 0.
DWORD check_piece(std::u16string_view piece) {
  if (piece.empty() || piece == u"." || piece == u"..") return ERROR_BAD_PATHNAME;
  for (const char16_t c : piece) {
    if (is_forbidden_in_name(c)) return ERROR_INVALID_NAME;
  }
  // Windows drops trailing dots and spaces: the name would stage another file.
  if (piece.back() == u'.' || piece.back() == u' ') return ERROR_INVALID_NAME;
  // Such a name opens the device, and a rename onto it fails.
  if (is_device_name(piece)) return ERROR_INVALID_NAME;
  // A staged name is installed as it stands, and the updater never enters
  // a directory with one.
  if (has_staging_prefix(piece)) return ERROR_INVALID_NAME;
  if (piece.size() > kMaxNameUnits) return ERROR_FILENAME_EXCED_RANGE;
  return 0;
}

// The target split into its pieces, or the code of the first bad one.
Result<std::vector<std::u16string_view>> split_target(std::u16string_view target) {
  if (parse_prefix(target).kind != PrefixKind::none || is_separator(target.front())) {
    return Error::os(ERROR_BAD_PATHNAME);
  }
  std::vector<std::u16string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i < target.size() && !is_separator(target[i])) continue;
    pieces.push_back(target.substr(start, i - start));
    if (const DWORD code = check_piece(pieces.back())) return Error::os(code);
    start = i + 1;
  }
  return pieces;
}

// The code for a target's file name whose staged name would be too long.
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

char16_t hex_digit(unsigned value) { return static_cast<char16_t>(value < 10 ? u'0' + value : u'a' + value - 10); }

bool is_hex_digit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The entry's name as the directory lists it: the long name where the
// piece was its short (8.3) name, the listing's case. The updater's walk
// meets the staged file under the listed name, so that name is the one
// checked and staged under.
Result<std::u16string> listed_name(const DirectoryEntry& entry) {
  if (const DWORD code = check_piece(entry.name)) return Error::os(code);
  return entry.name;
}

}  // namespace

namespace {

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
  if (const DWORD code = check_staged_length(pieces->back())) return Error::os(code);
  if (install_dir.size() + 1 + target.size() > kMaxPathUnits) return Error::os(ERROR_FILENAME_EXCED_RANGE);
  auto directory = cache != nullptr ? cached_directory(*cache, install_dir, target, *pieces)
                                    : directory_on_way(install_dir, *pieces);
  if (!directory.ok()) return directory.error();
  return Way{std::move(pieces.value()), std::move(directory.value())};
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
DWORD check_kit_folder(std::u16string_view target) {
  const std::size_t end = std::min(target.size(), target.find_first_of(u"\\/"));
  return is_kit_folder_name(target.substr(0, end)) ? ERROR_ACCESS_DENIED : 0;
}

// The kit's own names, which it creates or deletes itself: its temporary
// files, and in the install directory the new updater and the watchers'
// copies.
DWORD check_kit_names(const std::vector<std::u16string_view>& pieces, std::u16string_view name) {
  if (is_temporary_name(name)) return ERROR_INVALID_NAME;
  if (pieces.size() == 1 && (equal_ignoring_ascii_case(name, kNextUpdaterName) || is_watcher_name(name))) {
    return ERROR_INVALID_NAME;
  }
  return 0;
}

}  // namespace

Result<StagePlace> stage_place(const Path& install_dir, std::u16string_view target, WayCache* cache) {
  auto way = find_way(install_dir, target, cache);
  if (!way.ok()) return way.error();
  auto entry = entry_of(join_path(way->directory, way->pieces.back()));
  if (!entry.ok()) return is_missing(entry.error()) ? Error::os(ERROR_FILE_NOT_FOUND) : entry.error();
  if (entry->metadata.attributes & FILE_ATTRIBUTE_DIRECTORY) return Error::os(ERROR_DIRECTORY_NOT_SUPPORTED);
  auto name = listed_name(*entry);
  if (!name.ok()) return name.error();
  if (const DWORD code = check_staged_length(*name)) return Error::os(code);
  if (way->pieces.size() == 1 && equal_ignoring_ascii_case(*name, kUpdaterName)) return Error::os(ERROR_BUSY);
  return place_of(std::move(way->directory), *name);
}

Result<StagePlace> removal_place(const Path& install_dir, std::u16string_view target, bool& exists) {
  exists = false;
  if (const DWORD code = check_kit_folder(target)) return Error::os(code);
  auto way = find_way(install_dir, target, nullptr);
  if (!way.ok()) return way.error();
  auto entry = entry_of(join_path(way->directory, way->pieces.back()));
  if (!entry.ok()) {
    if (!is_missing(entry.error())) return entry.error();
    if (const DWORD code = check_kit_names(way->pieces, way->pieces.back())) return Error::os(code);
    return place_of(std::move(way->directory), way->pieces.back());
  }
  if (entry->metadata.attributes & FILE_ATTRIBUTE_DIRECTORY) return Error::os(ERROR_DIRECTORY_NOT_SUPPORTED);
  auto name = listed_name(*entry);
  if (!name.ok()) return name.error();
  if (const DWORD code = check_staged_length(*name)) return Error::os(code);
  if (way->pieces.size() == 1 && equal_ignoring_ascii_case(*name, kUpdaterName)) return Error::os(ERROR_BUSY);
  if (const DWORD code = check_kit_names(way->pieces, *name)) return Error::os(code);
  exists = true;
  return place_of(std::move(way->directory), *name);
}

Result<StagePlace> new_file_place(const Path& install_dir, std::u16string_view target) {
  if (const DWORD code = check_kit_folder(target)) return Error::os(code);
  auto way = find_way(install_dir, target, nullptr);
  if (!way.ok()) return way.error();
  const std::u16string_view name = way->pieces.back();
  if (const DWORD code = check_kit_names(way->pieces, name)) return Error::os(code);
  auto entry = entry_of(join_path(way->directory, name));
  if (entry.ok()) {
    return Error::os((entry->metadata.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_DIRECTORY_NOT_SUPPORTED
                                                                                  : ERROR_FILE_EXISTS);
  }
  if (!is_missing(entry.error())) return entry.error();
  return place_of(std::move(way->directory), name);
}

namespace {

// A name of the kit's own: a start, 16 hexadecimal digits of a random
// number, an end.
struct NamePattern {
  std::u16string_view start;
  std::u16string_view end;

  Path make(std::uint64_t random) const {
    Path name(start);
    for (std::size_t i = kRandomDigits; i-- > 0;) name += hex_digit(static_cast<unsigned>(random >> (4 * i)) & 0xF);
    return name + Path(end);
  }

  bool matches(std::u16string_view name) const {
    if (name.size() != start.size() + kRandomDigits + end.size()) return false;
    if (!equal_ignoring_ascii_case(name.substr(0, start.size()), start)) return false;
    if (!equal_ignoring_ascii_case(name.substr(name.size() - end.size()), end)) return false;
    for (const char16_t c : name.substr(start.size(), kRandomDigits)) {
      if (!is_hex_digit(c)) return false;
    }
    return true;
  }
};

constexpr NamePattern kTemporary{kTemporaryStart, kTemporaryEnd};
constexpr NamePattern kWatcher{kWatcherCopyStart, kWatcherCopyEnd};

}  // namespace

Path temporary_name(std::uint64_t random) { return kTemporary.make(random); }
bool is_temporary_name(std::u16string_view name) { return kTemporary.matches(name); }
Path watcher_name(std::uint64_t random) { return kWatcher.make(random); }
bool is_watcher_name(std::u16string_view name) { return kWatcher.matches(name); }
