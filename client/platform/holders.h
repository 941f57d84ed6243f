// Who holds a file open, as the Restart Manager tells it.
#pragma once

#include <string>
#include <vector>

#include "core/platform.h"
#include "core/vocabulary.h"

// One process that holds a file open, as the Restart Manager names it.
struct Holder {
  std::u16string name;
  win::DWORD pid = 0;
};

// The processes that hold `path`, empty when the system cannot say (no
// Restart Manager, a failed query, or no process named).
std::vector<Holder> list_holders(const Path& path);

// " (held by {name} (pid {id}), ...)" for the processes that hold `path`,
// or empty when none is named.
std::string describe_holders(const Path& path);
