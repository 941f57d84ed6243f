// The edge of the kit (client/base/boundary.h): whatever a kit function throws
// comes out as a code, memory as ERROR_NOT_ENOUGH_MEMORY and every other
// fault as ERROR_INTERNAL_ERROR, with nothing written and nothing ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "client/base/boundary.h"
#include "tests/host/fixture.h"

namespace {

using namespace win;

struct BoundaryCase {
  const char* name;
  DWORD (*call)();
  DWORD code;
};

class KitBoundaryTest : public FakeWorldTest {};

TEST_F(KitBoundaryTest, WhatIsThrownBecomesACode) {
  const std::vector<BoundaryCase> cases = {
      {"a code", [] { return DWORD{ERROR_ACCESS_DENIED}; }, ERROR_ACCESS_DENIED},
      {"exhausted memory", []() -> DWORD { throw std::bad_alloc(); }, ERROR_NOT_ENOUGH_MEMORY},
      {"a size no allocation can have",
       [] {
         std::vector<std::uint64_t> v;
         v.reserve(v.max_size() + 1);
         return DWORD{0};
       },
       ERROR_NOT_ENOUGH_MEMORY},
      {"a result read as its value when it holds an error",
       [] { return static_cast<DWORD>(Result<int>(Error::os(2)).value()); }, ERROR_INTERNAL_ERROR},
      {"a result read as its error when it holds a value",
       [] { return static_cast<DWORD>(Result<int>(7).error().code); }, ERROR_INTERNAL_ERROR},
      {"the library's index check", [] { return static_cast<DWORD>(std::string("ab").at(2)); }, ERROR_INTERNAL_ERROR},
      {"anything else", []() -> DWORD { throw 1; }, ERROR_INTERNAL_ERROR},
  };
  for (const BoundaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guarded(c.call), c.code);
  }
  EXPECT_EQ(fake::stdout_text() + fake::stderr_text(), "");
}

}  // namespace
