/*
 * Keeps one handler pointer for the whole process, unsynchronised and null until set.
 */
#include "core/internal_error.h"

namespace {

InternalErrorHandler g_handler = nullptr;

}  // namespace

void set_internal_error_handler(InternalErrorHandler handler) { g_handler = handler; }

InternalErrorHandler internal_error_handler() { return g_handler; }
