// The command line: split into the program name and its arguments, and the
// one argument the run takes from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/vocabulary.h"

// Splits a command line by the Windows rules: element 0 is the program name,
// the rest are arguments. A null or empty line gives `executable` (the
// program's own path) alone. Cannot fail.
std::vector<std::u16string> split_command_line(const char16_t* line, const Path& executable);

// The first argument, if there is one. The program name and the argument
// must be valid Unicode, though the program name is never used: an element
// with an unpaired surrogate ends the run with a fatal stop, located here
// in the argument code. Later arguments are neither converted nor examined.
std::optional<std::u16string> take_argument(const std::vector<std::u16string>& args);
