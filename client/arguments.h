// The checks every string argument of the kit passes before anything is
// touched, and the install directory's.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/platform.h"
#include "core/vocabulary.h"

// The longest path Windows takes, in UTF-16 units.
inline constexpr std::size_t kMaxPathUnits = 32767;

// A NUL-terminated argument as a view. ERROR_INVALID_PARAMETER for a null
// pointer (and an empty text unless `allow_empty`), ERROR_FILENAME_EXCED_RANGE
// for more than kMaxPathUnits units (the text is read no further),
// ERROR_NO_UNICODE_TRANSLATION for an unpaired surrogate.
Result<std::u16string_view> text_argument(const char16_t* text, bool allow_empty = false);

// The Win32 code of an error: its own for an OS error; a simple-message
// error (a path with a NUL, which a C string cannot hold) is
// ERROR_INVALID_PARAMETER.
win::DWORD error_code(const Error& error);

// The install directory argument: a text argument that names an existing
// directory (links followed). The probe's code when it does not exist,
// ERROR_DIRECTORY when it is no directory.
Result<Path> install_directory(const char16_t* text);
