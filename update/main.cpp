// The program's entry: the runtime first, then the run, which ends the
// process itself.
#include "update/fatal.h"
#include "core/internal_error.h"
#include "update/platform.h"
#include "update/run.h"
#include "update/test_hooks.h"

int main() {
  win::start_runtime();
  // A check of the shared rules that cannot fail stops the run where it
  // failed: the report names that place, and its trace the stack there.
  set_internal_error_handler(fatal_stop);
#if defined(UPDATE_TEST_HOOKS)
  run_test_hook();
#endif
  run_update();
}
