// The whole run of the updater, from start to exit.
#pragma once

#include "update/platform.h"

// The full path of the running program's own file, as Windows reports it.
Result<Path> executable_path();

// Finds the install directory, takes the argument, tests the main
// application, replaces the staged files (argument mode) and launches the
// application. Ends the process; never returns.
[[noreturn]] void run_update();
