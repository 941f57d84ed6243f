// Starting the main application as an independent process.
#pragma once

#include "update/platform.h"

// What CreateProcessW runs for the main-application path: the path in launch
// form, with ".exe" appended when that file exists. Fails with InvalidInput
// "program path has no file name" or NotFound "program not found".
Result<Path> resolve_application_name(const Path& app);

// Whether the application name ends in .bat or .cmd (after GetFullPathNameW
// unless it is a verbatim or NT path).
Result<bool> is_batch_script(const Path& application);

// Starts the application with its quoted path as the command line, the
// updater's environment, current directory and standard handles, and does
// not wait for it. Writes nothing; leaves no handle open on any path.
Status launch_main_app(const Path& app);
