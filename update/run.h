// The whole run of the updater, from start to exit.
#pragma once

// Finds the install directory, takes the argument, tests the main
// application, replaces the staged files (argument mode) and launches the
// application. Ends the process; never returns.
[[noreturn]] void run_update();
