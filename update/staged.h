// Staged files: "_new_" + name beside the file it replaces, anywhere below
// the install directory.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vocabulary.h"

// Appends every staged file below `directory` in depth-first listing order.
// A directory that cannot be listed, or an entry that cannot be read, is a
// fatal stop.
void collect_staged_files(const Path& directory, std::vector<Path>& staged);

// Announces the staged file, waits until its target is released and renames
// it over the target. Ends the run (status 1 or a fatal stop) on failure.
// `executable` is the updater's own file, which it cannot replace.
void replace_staged_file(const Path& staged, const Path& executable);

// Returns once the target can be opened for writing; a sharing violation is
// waited out, any other failure ends the run with status 1, and so does a
// target in use that is the updater's own file (`executable`).
void wait_for_release(const Path& target, const Path& executable);

// Pauses the thread on a high-resolution waitable timer, or Sleep.
void sleep_for(std::uint64_t seconds, std::uint32_t nanoseconds);
