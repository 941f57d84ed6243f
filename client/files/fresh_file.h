// A new file under a fresh name of the kit's: the kit's temporary files and
// the watcher's copy are made this way, so that no file of another process
// is ever opened or replaced under one of its names.
#pragma once

#include <cstdint>

#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

struct FreshFile {
  Path path;  // platform form
  UniqueFile file;
};

// Creates a file that was not there, `name(random)` in `directory` for a
// random number, open for writing with the sharing `share` (CREATE_NEW):
// a name that is taken (ERROR_FILE_EXISTS) is passed over for another
// one, a few times. The error of the random number, of the path's
// conversion or of CreateFileW; ERROR_FILE_EXISTS when every name tried
// was taken.
Result<FreshFile> create_fresh_file(const Path& directory, Path (*name)(std::uint64_t random), win::DWORD share);
