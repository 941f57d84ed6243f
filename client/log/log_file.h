// The log of a hand-over: opened once, in the application that hands over,
// and given to the processes it starts as their standard output and error.
#pragma once

#include "core/handles.h"
#include "core/vocabulary.h"

// Opens the log `path` (a full path) for appending only, readable, writable
// and deletable by others while it is written, without following a link
// at its name: an existing name is opened as it is, a missing one is
// created as a new file (never the target of a link to nothing). The
// refusals, each with its code (update_hand_over in client/api/update_client.h):
//   ERROR_REPARSE_POINT_ENCOUNTERED  the name is a link or another reparse
//                                    point, dangling or not (Wine shows a
//                                    Linux symbolic link to a file as that
//                                    file, and one to nothing as missing:
//                                    only the latter is refused there)
//   ERROR_BAD_FILE_TYPE          it is no file on disk (NUL, CON, a pipe)
//   ERROR_DIRECTORY_NOT_SUPPORTED it is a directory
//   ERROR_TOO_MANY_LINKS         the file has more than one hard link
// and otherwise the code of CreateFileW (ERROR_PATH_NOT_FOUND for a folder
// that does not exist) or of the look at the file. A file this call
// created stays when it is refused.
Result<UniqueFile> open_hand_over_log(const Path& path);
