#include "core/listing.h"

#include "core/paths.h"

namespace {

using namespace win;

bool is_dot_or_dot_dot(const char16_t* name) {
  return name[0] == u'.' && (name[1] == u'\0' || (name[1] == u'.' && name[2] == u'\0'));
}

}  // namespace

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

Result<Listing> list_directory(const Path& directory) {
  auto pattern = to_platform_path(join_path(directory, u"*"));
  if (!pattern.ok()) return pattern.error();
  Listing listing;
  listing.search = UniqueFind(FindFirstFileW(pattern->c_str(), &listing.data));
  if (!listing.search.valid()) {
    const DWORD code = GetLastError();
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
        return Result<Entry>(Error::os(code));
      }
    }
    listing.pending = false;
    const char16_t* name = listing.data.cFileName;
    if (is_dot_or_dot_dot(name)) continue;
    std::size_t length = 0;
    while (length < std::size(listing.data.cFileName) && name[length] != u'\0') ++length;
    const DWORD attributes = listing.data.dwFileAttributes;
    const DWORD tag = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? listing.data.dwReserved0 : 0;
    return Result<Entry>(Entry{std::u16string(name, length), attributes, tag});
  }
}
