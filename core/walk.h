// The staged-file walk: which entries below the install directory the run
// takes for staged files, and in what order it meets them. The updater
// installs what it finds; the staging kit (client/) checks it beforehand.
#pragma once

#include <optional>
#include <vector>

#include "core/vocabulary.h"

// Where a walk stopped: what failed ("Failed to open dir" for a directory
// that cannot be listed, "Failed to read entry"), in which directory, and
// why.
struct WalkFailure {
  const char* what;
  Path directory;
  Error error;
};

// Appends every staged entry below `directory` (a name with the staging
// prefix, file or not) in depth-first listing order. Directories are
// entered unless their names are staged ones; links to directories are
// followed unless they are name surrogates or lead back to a directory
// being walked. Stops at the first directory that cannot be listed (a plain
// directory that no longer probes as one is passed over) or entry that
// cannot be read.
std::optional<WalkFailure> find_staged_files(const Path& directory, std::vector<Path>& staged);
