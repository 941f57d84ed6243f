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

// What CreateProcessW is given to start the main application `app` with
// `arguments` after its name (update.exe passes none): a program by the
// resolved name, with the quoted `app` first on its command line; a batch
// script through the system directory's cmd.exe ("/d": no AutoRun command
// of the user's runs), with the quoted script and the arguments inside /c's
// quotation marks. Fails as resolve_application_name and is_batch_script
// do, with InvalidInput for a batch script whose name holds a quotation
// mark, or with the error of GetSystemDirectoryW.
struct LaunchRequest {
  Path application;
  Path command_line;
};
Result<LaunchRequest> launch_request(const Path& app, std::u16string_view arguments = {});
