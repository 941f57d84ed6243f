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

// Whether `app` resolves to a batch script that launch_request refuses to
// start because cmd.exe would not read its name as written: its full path
// (the install directory's part too) holds a %, and cmd.exe expands %VAR%
// even inside quotation marks, so a variable that another process set in
// the environment could make it run another script. (Every other character
// that cmd.exe treats specially loses that meaning inside the quotation
// marks; "!" too, since delayed expansion is off.) Fails as
// resolve_application_name and is_batch_script do.
Result<bool> is_expanding_batch_script(const Path& app);

// What CreateProcessW is given to start the main application `app` with
// `arguments` after its name (update.exe passes none): a program by the
// resolved name, with the quoted `app` first on its command line; a batch
// script through the system directory's cmd.exe ("/d": no AutoRun command
// of the user's runs; "/v:OFF": "!" is no variable), with the quoted script
// and the arguments inside /c's quotation marks. Fails as
// resolve_application_name and is_batch_script do, with InvalidInput for a
// batch script whose name holds a quotation mark or a % (see
// is_expanding_batch_script), or with the error of GetSystemDirectoryW.
struct LaunchRequest {
  Path application;
  Path command_line;
};
Result<LaunchRequest> launch_request(const Path& app, std::u16string_view arguments = {});
