// Starting the main application as an independent process.
#pragma once

#include "core/vocabulary.h"

// Starts the application with its quoted path as the command line, the
// updater's environment, current directory and standard handles, and does
// not wait for it. Writes nothing; leaves no handle open on any path.
Status launch_main_app(const Path& app);
