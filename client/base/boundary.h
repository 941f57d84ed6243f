// The edge of the kit: its C functions and update-stage.exe's entry. No C++
// exception crosses it, and nothing that reaches it ends the process.
#pragma once

#include <new>
#include <stdexcept>

#include "client/platform/platform.h"

// Runs `call`, which returns a Win32 code, and turns whatever it throws into
// a code: exhausted memory (std::bad_alloc, and std::length_error, a size
// that no allocation can have) is ERROR_NOT_ENOUGH_MEMORY; anything else (a
// failed check of the standard library's, such as std::out_of_range, or of
// the kit's own, such as ResultMisread) is ERROR_INTERNAL_ERROR.
template <class Call>
win::DWORD guarded(Call&& call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return win::ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::length_error&) {
    return win::ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return win::ERROR_INTERNAL_ERROR;
  }
}
