// The fatal stop: the end of a run whose check on something that cannot fail
// did fail. A report goes to standard error, standard output is flushed, and
// the process ends with status 101.
#pragma once

#include <string_view>

#include "core/source_location.h"
#include "core/vocabulary.h"

// Stops with the message alone.
[[noreturn]] void fatal_stop(std::string_view message, SourceLocation where = SourceLocation::current());

// Stops with "{message}: {detailed rendering of error}".
[[noreturn]] void fatal_stop(std::string_view message, const Error& error,
                             SourceLocation where = SourceLocation::current());

// The value of a result, or the fatal stop "{message}: {error}".
template <class T>
T expect(Result<T> result, std::string_view message, SourceLocation where = SourceLocation::current()) {
  if (!result.ok()) fatal_stop(message, result.error(), where);
  return std::move(result.value());
}

// Forgets the remembered stack-trace setting and the stop counters: a fresh
// process, for tests.
void reset_fatal_state();
