// A result read as what it does not hold, in a build with exceptions. A
// build without them defines result_misread() itself (core/vocabulary.h).
#include "core/vocabulary.h"

#if defined(__cpp_exceptions)

void result_misread() { throw ResultMisread(); }

#endif
