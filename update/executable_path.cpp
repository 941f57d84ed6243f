/*
 * Adapts GetModuleFileNameW to the buffer-and-size callback of query_wide_string.
 */
#include "update/executable_path.h"

#include "update/platform.h"
#include "core/query.h"

Result<Path> executable_path() {
  // A null module means the process's own executable.
  return query_wide_string(
      [](char16_t* buffer, win::DWORD size) { return win::GetModuleFileNameW(nullptr, buffer, size); });
}
