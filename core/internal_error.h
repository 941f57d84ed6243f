// Checks that cannot fail: what the shared rules do when Windows answers in
// a way it never does.
//
// The rule returns such an answer to its caller as an error,
// ERROR_INTERNAL_ERROR, like any other failure of the call. Before it does,
// it tells the handler that the program has installed, if there is one, what
// failed and where: a program may end itself there (update.exe makes it a
// fatal stop, whose stack trace then still holds the frames of the check). A
// library installs none, so the rules never end the process that loaded it.
#pragma once

#include <string_view>

#include "core/source_location.h"

using InternalErrorHandler = void (*)(std::string_view message, SourceLocation where);

// Installs the handler for the whole process (null: none). Meant to be called
// once at start, before a second thread runs.
void set_internal_error_handler(InternalErrorHandler handler);

// The installed handler, or null.
InternalErrorHandler internal_error_handler();
