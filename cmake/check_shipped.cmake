# Checks update.exe as users get it (ctest: shipped_executable):
#   cmake -DEXE=path/update.exe -DSOURCE_DIR=... -DBINARY_DIR=... -P check_shipped.cmake
# - no path of the build machine in it (the source tree, the build
#   directory), as bytes or as UTF-16, nor in the DWARF file beside it;
# - none of the test hooks of update_hooks.exe;
# - every library check of the program's own code ends as a runtime abort
#   (check_aborts.cmake, when -DOBJECTS and -DNM are given);
# - prints its size.
foreach(variable EXE SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_shipped.cmake needs -D${variable}=...")
  endif()
endforeach()

# The file's bytes as "xx " groups, so that a match always starts on a byte.
function(read_bytes file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# True in `out` when `bytes` hold `text` as bytes or as UTF-16LE.
function(holds bytes text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\1 " narrow "${hex}")
  string(REGEX REPLACE "(..)" "\\1 00 " wide "${hex}")
  string(FIND "${bytes}" "${narrow}" at_narrow)
  string(FIND "${bytes}" "${wide}" at_wide)
  if(at_narrow GREATER -1 OR at_wide GREATER -1)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(failures "")
function(check_free_of file)
  read_bytes("${file}" bytes)
  foreach(text IN LISTS ARGN)
    holds("${bytes}" "${text}" found)
    if(found)
      set(failures "${failures}\n  ${file} holds \"${text}\"" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

check_free_of("${EXE}" "${SOURCE_DIR}" "${BINARY_DIR}" "UPDATE_TEST_HOOK")
get_filename_component(directory "${EXE}" DIRECTORY)
get_filename_component(stem "${EXE}" NAME_WE)
if(EXISTS "${directory}/${stem}.debug")
  check_free_of("${directory}/${stem}.debug" "${SOURCE_DIR}" "${BINARY_DIR}")
endif()

if(DEFINED OBJECTS)
  include(${CMAKE_CURRENT_LIST_DIR}/check_aborts.cmake)
endif()

file(SIZE "${EXE}" size)
math(EXPR kib "(${size} + 1023) / 1024")
message(STATUS "${EXE}: ${size} bytes (${kib} KiB)")
if(failures)
  message(FATAL_ERROR "the shipped files fail their checks:${failures}")
endif()
