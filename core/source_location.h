// The place in the program's source where a check failed.
//
// std::source_location where the library has it; otherwise the compiler's
// builtins (Clang's and MSVC's), which give the same three values. The build
// maps the source directory away so that file names read `core/...` or
// `update/...`.
#pragma once

#include <cstdint>
#if __has_include(<source_location>)
#include <source_location>
#endif

struct SourceLocation {
  const char* file;
  std::uint32_t line;
  std::uint32_t column;

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(std::source_location here = std::source_location::current()) {
    return SourceLocation{here.file_name(), static_cast<std::uint32_t>(here.line()),
                          static_cast<std::uint32_t>(here.column())};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                                          std::uint32_t column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#endif
};
