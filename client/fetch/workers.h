// Jobs of one fetch run several at once, on threads of the platform's own
// (the kit uses no standard library thread: it throws).
#pragma once

#include <cstddef>

#include "client/base/callback.h"
#include "client/platform/platform.h"

// Runs job(0) ... job(count - 1) on up to `parallelism` threads, the calling
// one included (fewer when no more can be made). A job returns a code: after
// the first that is not 0 no job starts, and that first code is returned (0
// when every job returned 0). What a job throws is its code (ERROR_INTERNAL_ERROR,
// ERROR_NOT_ENOUGH_MEMORY).
win::DWORD run_jobs(std::size_t count, unsigned parallelism, Callback<win::DWORD(std::size_t)> job);
