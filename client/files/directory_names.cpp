#include "client/files/directory_names.h"

#include "client/files/file_moves.h"
#include "client/platform/platform.h"
#include "core/handles.h"
#include "core/listing.h"
#include "core/paths.h"

using namespace win;

namespace {

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool beyond_ascii(std::u16string_view name) {
  for (char16_t c : name) {
    if (c > 0x7F) return true;
  }
  return false;
}

std::u16string folded(std::u16string_view name) {
  std::u16string f(name);
  for (char16_t& c : f) c = ascii_upper(c);
  return f;
}

// Whether two names may be one under Windows' rules of case: it compares
// them unit by unit through its table of upper case, which maps some units
// beyond ASCII onto ASCII letters; such a unit is taken to match anything.
bool may_be_same(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] > 0x7F || b[i] > 0x7F) continue;
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

}  // namespace

const DirectoryNames::Listed& DirectoryNames::listed(const Path& directory) {
  if (auto known = known_.find(directory); known != known_.end()) return known->second;
  Listed& l = known_[directory];
  const Path pattern = directory + u"\\*";
  WIN32_FIND_DATAW data{};
  UniqueFind search(FindFirstFileExW(pattern.c_str(), &data));
  if (!search.valid()) {
    // A missing directory holds nothing; any other failure says nothing.
    l.read = is_missing(GetLastError());
    return l;
  }
  for (;;) {
    const Entry e = found_entry(data);
    if (e.name != u"." && e.name != u"..") {
      l.folded.insert(folded(e.name));
      if (beyond_ascii(e.name)) l.beyond_ascii.push_back(e.name);
    }
    if (!FindNextFileW(search.get(), &data)) break;
  }
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    l.folded.clear();
    l.beyond_ascii.clear();
    return l;
  }
  l.read = true;
  return l;
}

bool DirectoryNames::absent(const Path& path) {
  auto directory = parent_path(path);
  auto name = file_name(path);
  if (!directory || !name || name->find(u'~') != std::u16string_view::npos) return false;
  const Listed& l = listed(*directory);
  if (!l.read) return false;
  if (l.folded.contains(folded(*name))) return false;
  if (beyond_ascii(*name)) {
    // Any listed name may be it.
    for (const std::u16string& f : l.folded) {
      if (may_be_same(f, *name)) return false;
    }
    return true;
  }
  for (const std::u16string& listed_name : l.beyond_ascii) {
    if (may_be_same(listed_name, *name)) return false;
  }
  return true;
}
