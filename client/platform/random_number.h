// Random numbers from the system (bcrypt.dll), for the kit's fresh names.
#pragma once

#include <cstdint>

#include "core/vocabulary.h"

// Eight bytes from the system's random number generator; the error of
// bcrypt.dll as a Win32 code.
Result<std::uint64_t> random_number();
