// Deliberate failures at start, for the tests of how the program ends.
//
// Compiled in only where UPDATE_TEST_HOOKS is defined: the build's
// update_hooks.exe, which the Windows tests run. update.exe, the program
// users get, has none of it.
#pragma once

#if defined(UPDATE_TEST_HOOKS)

// Reads UPDATE_TEST_HOOK and, for a known value, ends the run at once:
//   "overflow"  recurses until the stack overflows (0xC00000FD),
//   "oom"       asks for more memory than any machine has (0xC0000409),
//   "fatal"     makes a fatal stop (101),
//   "unreachable" gives the growing-buffer query an answer that Windows
//               never gives (a fatal stop located here, 101),
//   "misread"   reads a result as what it does not hold (0xC0000409).
// Unset or any other value: returns and the run goes on as usual.
void run_test_hook();

#endif
