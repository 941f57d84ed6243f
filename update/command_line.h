// Splitting the command line into the program name and its arguments.
#pragma once

#include <string>
#include <vector>

// Splits a command line by the Windows rules: element 0 is the program name,
// the rest are arguments. A null or empty line gives the executable path
// alone (or an empty string when that cannot be read). Cannot fail.
std::vector<std::u16string> split_command_line(const char16_t* line);
