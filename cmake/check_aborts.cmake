# Part of the check of the shipped executable (check_shipped.cmake): every
# library check in the program's own code ends as a runtime abort.
#
# With exceptions off, a check that the standard library makes inline in its
# headers (std::get, std::optional::value) calls the C runtime's abort(); the
# out-of-line ones call the std::__throw_* functions, which update/alloc.cpp
# replaces with runtime aborts. The executable's import table cannot tell:
# the MinGW start-up code imports abort() itself. So the check reads the
# program's object files: none may refer to abort(), and every
# std::__throw_* function they refer to must be one that they define.
#   OBJECTS  the object files of update.exe, separated by "|"
#   NM       the nm of the toolchain
# Appends to `failures`.
if(NOT DEFINED OBJECTS OR NOT DEFINED NM)
  message(FATAL_ERROR "check_aborts.cmake needs -DOBJECTS=... and -DNM=...")
endif()
string(REPLACE "|" ";" objects "${OBJECTS}")

set(undefined "")
set(defined "")
foreach(object IN LISTS objects)
  execute_process(COMMAND "${NM}" "${object}" OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_status)
  if(NOT nm_status EQUAL 0)
    message(FATAL_ERROR "${NM} ${object} failed")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ +U (.+)$")
      set(symbol "${CMAKE_MATCH_1}")
      if(symbol STREQUAL "abort")
        get_filename_component(name "${object}" NAME)
        set(failures "${failures}\n  ${name} calls abort(): a library check that bypasses the runtime abort")
      elseif(symbol MATCHES "^_ZSt[0-9]+__throw_")
        list(APPEND undefined "${symbol}")
      endif()
    elseif(line MATCHES "^[0-9a-fA-F]+ T (_ZSt[0-9]+__throw_.+)$")
      list(APPEND defined "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES undefined)
foreach(symbol IN LISTS undefined)
  list(FIND defined "${symbol}" at)
  if(at EQUAL -1)
    set(failures "${failures}\n  ${symbol} is used but not replaced (update/alloc.cpp): it would throw")
  endif()
endforeach()
list(LENGTH objects object_count)
list(LENGTH defined replaced_count)
message(STATUS "${object_count} object files read for abort() and std::__throw_*; ${replaced_count} replaced")
