/*
 * Builds the names inside the kit's folder and does the directory work behind them. kit_paths
 * derives the full set of paths once from the install directory, and callers pass that KitPaths
 * on. kept_name, below and relative_name deal in names relative to the install directory, the form
 * that records can hold. Nothing is cached between calls.
 */
#include "client/store/kit_folder.h"

#include <algorithm>
#include <string>

#include "client/platform/platform.h"
#include "core/listing.h"
#include "core/paths.h"

using namespace win;

namespace {

constexpr std::u16string_view kJournal = u"journal";
constexpr std::u16string_view kOutcome = u"outcome";
constexpr std::u16string_view kWindow = u"window";
constexpr std::u16string_view kWriting = u".tmp";
constexpr std::u16string_view kReserve = u".reserve";
constexpr std::u16string_view kKept = u"kept";
constexpr std::u16string_view kPending = u"pending";

}  // namespace

Result<KitPaths> kit_paths(const Path& install_dir) {
  auto folder = to_platform_path(join_path(install_dir, kKitFolder));
  if (!folder.ok()) return folder.error();
  // Reads *folder at each call, so the move into p.folder has to stay after the last name is made.
  const auto in = [&](std::u16string_view name) { return join_path(*folder, name); };
  KitPaths p;
  p.install_dir = install_dir;
  p.journal = in(kJournal);
  p.journal_temporary = in(Path(kJournal) + Path(kWriting));
  p.outcome = in(kOutcome);
  p.outcome_temporary = in(Path(kOutcome) + Path(kWriting));
  p.outcome_taken = in(Path(kOutcome) + u".taken");
  p.window = in(kWindow);
  p.window_temporary = in(Path(kWindow) + Path(kWriting));
  p.journal_reserve = in(Path(kJournal) + Path(kReserve));
  p.outcome_reserve = in(Path(kOutcome) + Path(kReserve));
  p.window_reserve = in(Path(kWindow) + Path(kReserve));
  p.kept = in(kKept);
  p.pending = in(kPending);
  p.folder = std::move(folder.value());
  return p;
}

Path kept_name(std::size_t entry) {
  const std::string digits = std::to_string(entry);
  return Path(kKitFolder) + u"\\" + Path(kKept) + u"\\" + Path(digits.begin(), digits.end());
}

Status ensure_plain_directory(const Path& path) {
  if (CreateDirectoryW(path.c_str())) return success();
  const DWORD created = GetLastError();
  // ERROR_ALREADY_EXISTS comes back for a file or a link of that name too, so the entry still has
  // to be examined.
  if (created != ERROR_ALREADY_EXISTS) return Error::os(created);
  // The entry itself, not where a link would lead.
  WIN32_FIND_DATAW data{};
  UniqueFind search(FindFirstFileW(path.c_str(), &data));
  if (!search.valid()) return Error::os(GetLastError());
  const Entry entry = found_entry(data);
  if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error::os(ERROR_DIRECTORY);
  // Only tags that stand for another path, such as symbolic links and junctions, are refused; a
  // directory with another kind of reparse tag passes.
  if ((entry.reparse_tag & NAME_SURROGATE_BIT) != 0) return Error::os(ERROR_REPARSE_POINT_ENCOUNTERED);
  return success();
}

void delete_files_in(const Path& folder) {
  auto listing = list_directory(folder);
  if (!listing.ok()) return;
  while (auto entry = next_entry(*listing)) {
    if (!entry->ok()) return;
    // Subfolders are left alone, along with whatever they hold.
    if ((entry->value().attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      DeleteFileW(join_path(folder, entry->value().name).c_str());
  }
}

Path below(const Path& install_dir, std::u16string_view relative) { return join_path(install_dir, relative); }

Path relative_name(const Path& install_dir, const Path& path) {
  // join_path puts every name at the same unit after the install directory.
  const std::size_t start = join_path(install_dir, u"x").size() - 1;
  // For C:\App the probe C:\App\x has 8 units, so start is 7 and C:\App\bin\a.dll gives bin\a.dll.
  // The min turns a shorter path into an empty name, where substr would throw.
  return path.substr(std::min(start, path.size()));
}
