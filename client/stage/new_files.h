// The new version's added and dropped files, staged and recorded until the
// hand-over (store/pending.h holds their records).
#pragma once

#include "core/platform.h"

namespace kit {

win::DWORD stage_new_file(const char16_t* install_dir, const char16_t* target, const char16_t* source,
                          const unsigned char* expected_sha256);
win::DWORD stage_removal(const char16_t* install_dir, const char16_t* target);

}  // namespace kit
