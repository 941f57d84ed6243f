// The program's entry: the runtime first, then the run, which ends the
// process itself.
#include "update/platform.h"
#include "update/run.h"
#include "update/test_hooks.h"

int main() {
  win::start_runtime();
#if defined(UPDATE_TEST_HOOKS)
  run_test_hook();
#endif
  run_update();
}
