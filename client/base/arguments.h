// The checks every string argument of the kit passes before anything is
// touched, and those of the install directory, the paths and the
// application name.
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

// A path argument: a text argument made a full path (GetFullPathNameW; a
// verbatim `\\?\` or `\??\` path is one already), so that every process the
// kit starts reads it as the caller meant it, whatever its own current
// directory. The error of GetFullPathNameW when it fails.
Result<Path> path_argument(const char16_t* text);

// The install directory argument: a path argument that names an existing
// directory (links followed). The probe's code when it does not exist,
// ERROR_DIRECTORY when it is no directory.
Result<Path> install_directory(const char16_t* text);

// The application name argument (relative to the install directory; empty
// allowed): a text argument. ERROR_BAD_PATHNAME for a drive-relative name (a
// drive letter and a colon not followed by a separator, "C:mirn.exe"), which
// names a file relative to that drive's current directory in the caller's
// process only.
Result<std::u16string_view> application_name(const char16_t* text);
