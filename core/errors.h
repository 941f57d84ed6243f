// OS errors: their kinds, message texts and renderings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/vocabulary.h"

// The error kind of a Windows error code. Codes not in the table are
// Uncategorized.
ErrorKind error_kind_for_code(std::int32_t code);

// The kind's name as it is printed ("NotFound").
std::string_view error_kind_name(ErrorKind kind);

// The system's message text for a code, trailing white space removed. Never
// fails: a failing FormatMessageW gives a fallback text naming the code.
std::string os_error_message(std::int32_t code);

// The quoting rule of the detailed rendering: the UTF-8 text in double
// quotation marks with escapes, so that the result is one printable line.
std::string quote_text(std::string_view utf8);

// The quoting of a command-line element that is not valid Unicode: like
// quote_text, but single quotation marks are escaped too and each unpaired
// surrogate is written as \u{d800}.
std::string quote_wide(std::u16string_view text);

// "Os { code: 2, kind: NotFound, message: \"...\" }" or
// "Error { kind: WriteZero, message: \"...\" }".
std::string render_detailed(const Error& error);

// "{message} (os error {code})", or the simple message's text alone.
std::string render_display(const Error& error);
