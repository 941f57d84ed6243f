// update-stage.exe's lines on its standard output and error.
//
// Each text is written at once, nothing is kept back: to a console as
// UTF-16 (WriteConsoleW), to anything else as its UTF-8 bytes (WriteFile).
// Nothing is allocated and nothing ends the process: a stream that is
// missing or cannot be written drops the text, and the command's exit status
// still tells how it ended.
#pragma once

#include <string_view>

enum class StdStream { out, err };

void write_text(StdStream stream, std::string_view text);
