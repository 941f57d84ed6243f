// The command update-stage.exe: the kit for installers and scripts.
#pragma once

#include <string>
#include <vector>

// Runs the command for its arguments (without the program name): 0 on
// success, 1 with one line on standard error naming the failure, 2 with a
// usage line for a wrong command line (and 259, ERROR_NO_MORE_ITEMS, for
// `outcome --take` with no outcome left to take).
int run_stage_command(const std::vector<std::u16string>& arguments);
