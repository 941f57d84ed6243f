# The warning set every target of this project is built with.
function(update_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
  endif()
endfunction()

# File names in __builtin_FILE() and in debug information are written
# relative to the source tree ("update/run.cpp"), never as build paths.
function(update_relative_file_names target)
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE
      "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/="
      "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}/="
      "-fdebug-prefix-map=${CMAKE_BINARY_DIR}/=")
  endif()
endfunction()
