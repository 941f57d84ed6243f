// Directory listings and the test of the staging prefix: the pieces of the
// staged-file walk that the staging kit (client/) walks by as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/hand_over_names.h"
#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// Whether a name begins with the staging prefix (kStagingPrefix), exactly
// and in lower case.
bool has_staging_prefix(std::u16string_view name);

// One directory being listed: its search handle lives as long as the listing.
struct Listing {
  UniqueFind search;
  win::WIN32_FIND_DATAW data{};
  bool pending = false;  // `data` holds an entry not yet handed out
};

struct Entry {
  std::u16string name;
  win::DWORD attributes;
  win::DWORD reparse_tag = 0;  // when the attributes mark a reparse point
};

// The entry that a directory search (FindFirstFileW, FindNextFileW) filled
// in: its name up to the first NUL within cFileName, its attributes, and
// the reparse tag of a reparse point.
Entry found_entry(const win::WIN32_FIND_DATAW& data);

// Opens the listing of a directory; an empty listing holds no search.
Result<Listing> list_directory(const Path& directory);

// The next entry of the listing ("." and ".." left out), an error for an
// entry that cannot be read, or nullopt at its end (when the search is
// closed).
std::optional<Result<Entry>> next_entry(Listing& listing);
