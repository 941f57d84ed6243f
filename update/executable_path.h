// The running program's own file.
#pragma once

#include "core/vocabulary.h"

// The full path of the running program's own file, as Windows reports it
// (GetModuleFileNameW through the growing buffer). Fails with the OS error.
// Read once by the run, which hands it to what needs it.
Result<Path> executable_path();
