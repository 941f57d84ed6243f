// Who holds a file open, as the Restart Manager tells it.
#pragma once

#include <string>
#include <vector>

#include "client/watch/watch_view.h"
#include "core/vocabulary.h"

// The processes that hold `path`, empty when the system cannot say (no
// Restart Manager, a failed query, or no process named).
std::vector<Holder> list_holders(const Path& path);

// " (held by {name} (pid {id}), ...)" for the processes that hold `path`,
// or empty when none is named.
std::string describe_holders(const Path& path);
