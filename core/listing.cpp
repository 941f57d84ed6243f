/*
 * Lists a directory through one Windows search, an entry per call. Opening the search already
 * reads the first entry, so list_directory marks it pending and next_entry hands it out before
 * asking Windows for another.
 */
#include "core/listing.h"

#include "core/paths.h"

using namespace win;

// The prefix is ASCII: a name's display form begins with its bytes exactly
// when the name's first units are its characters, so the units are compared
// as they stand.
bool has_staging_prefix(std::u16string_view name) {
  if (name.size() < kStagingPrefix.size()) return false;
  for (std::size_t i = 0; i < kStagingPrefix.size(); ++i) {
    if (name[i] != static_cast<char16_t>(kStagingPrefix[i])) return false;
  }
  return true;
}

Entry found_entry(const WIN32_FIND_DATAW& data) {
  std::size_t length = 0;
  while (length < std::size(data.cFileName) && data.cFileName[length] != u'\0') ++length;
  // Without the reparse attribute dwReserved0 has no defined meaning, so the tag becomes 0.
  const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
  return Entry{std::u16string(data.cFileName, length), data.dwFileAttributes, tag};
}

Result<Listing> list_directory(const Path& directory) {
  auto pattern = to_platform_path(join_path(directory, u"*"));
  if (!pattern.ok()) return pattern.error();
  Listing listing;
  listing.search = UniqueFind(FindFirstFileW(pattern->c_str(), &listing.data));
  if (!listing.search.valid()) {
    const DWORD code = GetLastError();
    // The root of an empty drive has no "." entry to match, so this code means an empty listing.
    if (code != ERROR_FILE_NOT_FOUND) return Error::os(code);
    return listing;
  }
  listing.pending = true;
  return listing;
}

std::optional<Result<Entry>> next_entry(Listing& listing) {
  for (;;) {
    if (!listing.search.valid()) return std::nullopt;
    if (!listing.pending) {
      if (!FindNextFileW(listing.search.get(), &listing.data)) {
        const DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_FILES) {
          listing.search.reset();
          return std::nullopt;
        }
        // The search stays open here, so another call asks Windows again.
        return Result<Entry>(Error::os(code));
      }
    }
    // Cleared before the dot test, or skipping "." would loop on the same entry.
    listing.pending = false;
    Entry entry = found_entry(listing.data);
    if (entry.name == u"." || entry.name == u"..") continue;
    return Result<Entry>(std::move(entry));
  }
}
