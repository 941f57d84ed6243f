// The program's entry: the runtime first, then the run, which ends the
// process itself.
#include "update/platform.h"
#include "update/run.h"

int main() {
  win::start_runtime();
  run_update();
}
