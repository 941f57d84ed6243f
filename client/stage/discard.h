// Discarding an abandoned attempt: everything staged and recorded, and the
// kit's temporary files.
#pragma once

#include "core/platform.h"

namespace kit {

win::DWORD discard_staged(const char16_t* install_dir, win::DWORD* removed);

}  // namespace kit
