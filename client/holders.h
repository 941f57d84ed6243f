// Who holds a file open, as the Restart Manager tells it.
#pragma once

#include <string>

#include "core/vocabulary.h"

// " (held by {name} (pid {id}), ...)" for the processes that hold `path`,
// or empty when the system cannot say (no Restart Manager, a failed query,
// or no process named).
std::string describe_holders(const Path& path);
