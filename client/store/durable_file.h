// Small files that a stop at any moment leaves whole or as they were:
// written under a temporary name, flushed, and renamed over the final name
// with write-through, so that the final name only ever names a complete,
// flushed file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

// Writes `bytes` as the file `path` by way of `temporary` (both in platform
// form, in one directory): the temporary is deleted if left over, created,
// written, flushed, closed and renamed over `path` (MOVEFILE_REPLACE_EXISTING
// and MOVEFILE_WRITE_THROUGH). On failure the temporary is gone and `path`
// is as it was; the error is that of the call that failed.
Status write_durably(const Path& path, const Path& temporary, std::string_view bytes);

// The whole content of a file of at most `limit` bytes (platform form):
// the code of opening or reading it (ERROR_FILE_NOT_FOUND when it does not
// exist), ERROR_INVALID_DATA when it is larger.
Result<std::string> read_small_file(const Path& path, std::size_t limit);

// Deletes a file; one that does not exist (or whose directory does not) is
// no failure.
Status delete_if_present(const Path& path);
