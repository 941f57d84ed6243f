# The warning set every target of this project is built with.
function(update_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
  endif()
endfunction()

# File names in __builtin_FILE() and in debug information are written
# relative to the source tree ("update/run.cpp"), never as build paths. The
# compilation directory (the build directory, where Ninja runs the compiler)
# becomes "."; GCC takes the last map that matches, clang's own option for it.
function(update_relative_file_names target)
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE
      "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/="
      "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}/="
      "-fdebug-prefix-map=${CMAKE_BINARY_DIR}/="
      "-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.")
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(${target} PRIVATE -fdebug-compilation-dir=.)
    endif()
  endif()
endfunction()
