// Whether a file is a 64-bit Windows program: the one test that staging a
// new updater, the check before the hand-over and the watcher's install of
// update.exe.next all make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform.h"
#include "core/vocabulary.h"

// How much of a file's start the test reads: the headers of every image a
// linker writes lie in its first few hundred bytes.
inline constexpr std::size_t kExecutableHeadBytes = 4096;

// Why a file whose first bytes are `head` (all of them, or the first
// kExecutableHeadBytes) and whose size is `size` is not a 64-bit Windows
// program, as a phrase ("no MZ header", "a DLL, not a program", ...); nullopt
// when it is one.
std::optional<std::string> executable_defect(std::string_view head, std::uint64_t size);

// What the file at `path` (links followed) is as a program.
struct ExecutableCheck {
  win::DWORD code = 0;  // 0: a 64-bit Windows program
  std::string reason;   // why not, for ERROR_BAD_EXE_FORMAT and ERROR_DIRECTORY_NOT_SUPPORTED
};

// 0 for a 64-bit Windows program; ERROR_BAD_EXE_FORMAT with the defect;
// ERROR_DIRECTORY_NOT_SUPPORTED for a directory; otherwise the code of
// looking at, opening or reading it (ERROR_FILE_NOT_FOUND when it does not
// exist), with an empty reason.
ExecutableCheck examine_executable(const Path& path);
