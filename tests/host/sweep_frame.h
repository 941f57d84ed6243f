// The frame that both failing-call sweeps share (the updater's in
// sweep_test.cpp, the kit's in kit_sweep_test.cpp): the long variant, and
// the loop over the representative runs that adds up and prints how many
// calls and cases each one swept.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"

namespace sweep {

// UPDATE_SWEEP=long: scenes four times as large, more error codes.
inline bool long_sweep() {
  const char* value = std::getenv("UPDATE_SWEEP");
  return value != nullptr && std::string(value) == "long";
}

struct Counts {
  std::size_t calls = 0;
  std::size_t once = 0;
  std::size_t for_ever = 0;
};

// Sweeps every run with `sweep_run(run, scale, extended)` and prints its
// counts, then the total under `what`.
template <class Run, class SweepRun>
void sweep_all(const char* what, const std::vector<Run>& runs, SweepRun&& sweep_run) {
  const bool extended = long_sweep();
  const int scale = extended ? 4 : 1;
  Counts total;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const Counts c = sweep_run(run, scale, extended);
    std::printf("[ info     ] %s: %zu calls, %zu cases once, %zu for ever\n", run.name, c.calls, c.once, c.for_ever);
    total.calls += c.calls;
    total.once += c.once;
    total.for_ever += c.for_ever;
  }
  std::printf("[ info     ] %s%s: %zu runs, %zu calls, %zu cases (%zu once, %zu for ever)\n", what,
              extended ? " (long)" : "", runs.size(), total.calls, total.once + total.for_ever, total.once,
              total.for_ever);
  fake::reset();
}

}  // namespace sweep
