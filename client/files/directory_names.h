// The names in the directories that one operation looks at (a judge of a
// watched update), each directory read once in a listing, so that a name
// that is not there is told from the listing instead of by a lookup: under
// Wine a lookup of a missing name costs in proportion to its directory's
// size (it searches the directory for another case of it).
#pragma once

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/vocabulary.h"

class DirectoryNames {
 public:
  // Whether the listing of the file's directory (`path` in platform form)
  // says for sure that nothing of that name is there. False whenever it
  // cannot say: the directory could not be listed, or a listed name may
  // be the same under Windows' rules of case (compared loosely beyond
  // ASCII), or the name may be a short one (it holds a `~`). A directory
  // that is missing holds nothing. The listing is taken when a name of
  // that directory is first asked about, and kept for this object's life.
  bool absent(const Path& path);

 private:
  struct Listed {
    bool read = false;                          // the listing went to its end
    std::unordered_set<std::u16string> folded;  // the names, ASCII letters in upper case
    std::vector<std::u16string> beyond_ascii;   // the names with a unit beyond ASCII
  };
  const Listed& listed(const Path& directory);

  std::map<Path, Listed> known_;
};
