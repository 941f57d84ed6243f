# Checks the files that users get (ctest: shipped_executable for update.exe,
# shipped_kit for update-stage.exe, update_client.dll and its import
# library):
#   cmake -DFILES=a|b|... -DSOURCE_DIR=... -DBINARY_DIR=... -P check_shipped.cmake
# - no path of the build machine in them (the source tree, the build
#   directory), as bytes or as UTF-16, nor in the DWARF file beside each;
# - none of the test hooks of update_hooks.exe;
# - with -DOBJECTS and -DNM, every library check of update.exe's own code
#   ends as a runtime abort (check_aborts.cmake); with -DLIBRARY_OBJECTS,
#   -DPROGRAM_OBJECTS and -DNM, nothing in the kit ends its process
#   (check_kit_objects.cmake);
# - prints their sizes.
cmake_policy(VERSION 3.25)
foreach(variable FILES SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_shipped.cmake needs -D${variable}=...")
  endif()
endforeach()
string(REPLACE "|" ";" files "${FILES}")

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

foreach(file IN LISTS files)
  if(NOT EXISTS "${file}")
    set(failures "${failures}\n  ${file} is missing")
    continue()
  endif()
  check_free_of("${file}" "${SOURCE_DIR}" "${BINARY_DIR}" "UPDATE_TEST_HOOK")
  get_filename_component(directory "${file}" DIRECTORY)
  get_filename_component(stem "${file}" NAME_WE)
  if(EXISTS "${directory}/${stem}.debug")
    check_free_of("${directory}/${stem}.debug" "${SOURCE_DIR}" "${BINARY_DIR}")
  endif()
endforeach()

if(DEFINED OBJECTS)
  include(${CMAKE_CURRENT_LIST_DIR}/check_aborts.cmake)
endif()
if(DEFINED LIBRARY_OBJECTS)
  include(${CMAKE_CURRENT_LIST_DIR}/check_kit_objects.cmake)
endif()

foreach(file IN LISTS files)
  if(EXISTS "${file}")
    file(SIZE "${file}" size)
    math(EXPR kib "(${size} + 1023) / 1024")
    message(STATUS "${file}: ${size} bytes (${kib} KiB)")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the shipped files fail their checks:${failures}")
endif()
