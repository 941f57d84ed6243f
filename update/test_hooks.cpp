// The deliberate failures of update_hooks.exe. In every other build this
// file compiles to nothing.
#include "update/test_hooks.h"

#if defined(UPDATE_TEST_HOOKS)

#include <cstddef>
#include <string_view>

#include "update/fatal.h"
#include "update/platform.h"
#include "core/query.h"

namespace {

// Volatile, so that the optimizer can neither fold the recursion into a loop
// nor drop an allocation whose result is never read.
volatile unsigned g_depth_limit = ~0u;
unsigned char* volatile g_block = nullptr;

// Every call keeps a page of its own live across the next call.
unsigned recurse(unsigned depth) {
  volatile unsigned char page[4096];
  page[0] = static_cast<unsigned char>(depth);
  page[sizeof page - 1] = page[0];
  if (depth == g_depth_limit) return page[0];
  return recurse(depth + 1) + page[sizeof page - 1];
}

// 1 PiB: more than any address space gives out.
constexpr std::size_t kHugeAllocation = std::size_t{1} << 50;

}  // namespace

void run_test_hook() {
  char16_t value[16] = {};
  const win::DWORD length = win::GetEnvironmentVariableW(u"UPDATE_TEST_HOOK", value, 16);
  if (length == 0 || length >= 16) return;
  const std::u16string_view hook(value, length);
  if (hook == u"overflow") {
    g_depth_limit = static_cast<unsigned>(recurse(0));
  } else if (hook == u"oom") {
    g_block = new unsigned char[kHugeAllocation];
  } else if (hook == u"fatal") {
    fatal_stop("deliberate fatal stop of a test hook");
  } else if (hook == u"unreachable") {
    (void)query_wide_string([](char16_t*, win::DWORD size) { return size; });
  } else if (hook == u"misread") {
    g_depth_limit = static_cast<unsigned>(Result<int>(Error::os(2)).value());
  }
}

#endif
