// Handing over to the updater: its command line, and the plain hand-over
// (update_hand_over) that starts it and lets the application end.
#pragma once

#include <string_view>

#include "client/hand_over/process.h"
#include "core/vocabulary.h"

// What hand_over starts for an install directory and application name
// (both checked already): install_dir\update.exe with the name as its one
// argument, or none when it is empty.
Result<ProcessStart> updater_start(const Path& install_dir, std::u16string_view app_name);

namespace kit {

win::DWORD hand_over(const char16_t* install_dir, const char16_t* app_name, const char16_t* log_path);

}  // namespace kit
