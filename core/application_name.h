// What CreateProcessW runs for the main application's path: the updater's
// launch and the kit's watcher, which starts the application again after a
// failed update, resolve the name alike.
#pragma once

#include "core/vocabulary.h"

// The main-application path in launch form, with ".exe" appended when that
// file exists. Fails with InvalidInput "program path has no file name" or
// NotFound "program not found".
Result<Path> resolve_application_name(const Path& app);

// Whether the application name ends in .bat or .cmd (after GetFullPathNameW
// unless it is a verbatim or NT path).
Result<bool> is_batch_script(const Path& application);
