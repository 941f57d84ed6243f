# Part of the check of the shipped files (check_shipped.cmake): nothing in
# the kit ends the process it runs in, and the library leaves its host's
# standard streams alone. Read from the nm output of the object files, as
# check_aborts.cmake reads update.exe's:
#   LIBRARY_OBJECTS  the objects of update_client.dll and the static library
#                    (the kit's own and the shared rules as the kit builds
#                    them), separated by "|"
#   PROGRAM_OBJECTS  update-stage.exe's own objects (its entry, its table of
#                    subcommands, its writer of lines), which it links with
#                    the static library
#   NM               the nm of the toolchain
#
# No object may refer to a way of ending the process: the updater's own
# (fatal_stop, win::crt_exit, win::runtime_abort, win::ExitProcess) or the
# system's and the C runtime's (ExitProcess, TerminateProcess, abort, exit,
# _exit, _Exit, quick_exit). One exception: the watcher ends the updater
# at its time limit, so the kit's Windows layer, the object that defines
# win::TerminateProcess, imports TerminateProcess; that function refuses to
# end the process it runs in (its pseudo handle or any handle to it), and
# no other object may import it.
#
# The kit is built with exceptions, so the standard library's inline checks
# refer to std::__throw_* functions, which throw. Those that the containers
# and strings of the kit need are allowed, each because the kit's edge
# (client/base/boundary.h: every C function and update-stage.exe's entry) catches
# what it throws:
#   __throw_bad_alloc, __throw_bad_array_new_length   std::bad_alloc (and the
#       allocator's size check): ERROR_NOT_ENOUGH_MEMORY
#   __throw_length_error   a vector or string past its max_size():
#       ERROR_NOT_ENOUGH_MEMORY
#   __throw_logic_error    a string made from a null pointer:
#       ERROR_INTERNAL_ERROR
#   __throw_out_of_range_fmt   a string position past its end (substr, at,
#       insert, erase): ERROR_INTERNAL_ERROR
# Any other is refused, although the edge's last handler would catch it too:
# a new kind of throwing check in the kit's code (std::get, optional::value,
# std::function, a number parse) is to be written as an error value.
#
# The only exception of the kit's own is a result read as what it does not
# hold: __cxa_throw only in the object that defines result_misread().
#
# The library's objects do not ask for a standard handle: only the Windows
# layer that defines win::GetStdHandle refers to the system's.
# Appends to `failures`.
foreach(variable LIBRARY_OBJECTS PROGRAM_OBJECTS NM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_kit_objects.cmake needs -D${variable}=...")
  endif()
endforeach()

set(kit_allowed_throws
    _ZSt17__throw_bad_allocv
    _ZSt28__throw_bad_array_new_lengthv
    _ZSt20__throw_length_errorPKc
    _ZSt19__throw_logic_errorPKc
    _ZSt24__throw_out_of_range_fmtPKcz)
# Mangled: fatal_stop (both overloads), win::crt_exit, win::runtime_abort,
# win::ExitProcess; then the system's, plain or as an import.
set(kit_ends_regex
    "^(_Z10fatal_stop|_ZN3win8crt_exit|_ZN3win13runtime_abort|_ZN3win11ExitProcess|(__imp_)?(ExitProcess|TerminateProcess|abort|exit|_exit|_Exit|quick_exit)$)")

# The one way of ending another process (the watcher's updater, when its
# user cancels): win::TerminateProcess, which refuses the kit's own process.
set(kit_ends_another _ZN3win16TerminateProcessEPvj)

# Reads one object: its undefined and defined symbols, in `undefined` and
# `defined` of the caller.
function(kit_symbols object)
  execute_process(COMMAND "${NM}" "${object}" OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_status)
  if(NOT nm_status EQUAL 0)
    message(FATAL_ERROR "${NM} ${object} failed")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  set(u "")
  set(d "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ +U (.+)$")
      list(APPEND u "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[0-9a-fA-F]+ [TtDdBbRr] (.+)$")
      list(APPEND d "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(undefined "${u}" PARENT_SCOPE)
  set(defined "${d}" PARENT_SCOPE)
endfunction()

set(kit_throws_seen "")
foreach(side LIBRARY PROGRAM)
  string(REPLACE "|" ";" objects "${${side}_OBJECTS}")
  foreach(object IN LISTS objects)
    kit_symbols("${object}")
    get_filename_component(name "${object}" NAME)
    foreach(symbol IN LISTS undefined)
      if(symbol STREQUAL "__imp_TerminateProcess" AND "${kit_ends_another}" IN_LIST defined)
        # The Windows layer's guarded wrapper (see above).
      elseif(symbol MATCHES "${kit_ends_regex}")
        set(failures "${failures}\n  ${name} refers to ${symbol}: the kit would end its process")
      elseif(symbol MATCHES "^_ZSt[0-9]+__throw_")
        list(FIND kit_allowed_throws "${symbol}" at)
        if(at EQUAL -1)
          set(failures "${failures}\n  ${name} refers to ${symbol}: a library check the kit does not allow")
        else()
          list(APPEND kit_throws_seen "${symbol}")
        endif()
      elseif(symbol STREQUAL "__cxa_throw" AND NOT "_Z14result_misreadv" IN_LIST defined)
        set(failures "${failures}\n  ${name} throws: the kit reports its failures as codes")
      elseif(side STREQUAL "LIBRARY" AND symbol MATCHES "^(__imp_GetStdHandle|_ZN3win12GetStdHandleEj)$"
             AND NOT "_ZN3win12GetStdHandleEj" IN_LIST defined)
        set(failures "${failures}\n  ${name} asks for a standard handle: the library would write to its host's streams")
      endif()
    endforeach()
  endforeach()
endforeach()

string(REPLACE "|" ";" library "${LIBRARY_OBJECTS}")
string(REPLACE "|" ";" program "${PROGRAM_OBJECTS}")
list(LENGTH library library_count)
list(LENGTH program program_count)
list(REMOVE_DUPLICATES kit_throws_seen)
list(LENGTH kit_throws_seen throws_count)
message(STATUS "${library_count} library and ${program_count} program objects of the kit read for ends of the "
               "process, throws and standard handles; ${throws_count} allowed std::__throw_* in use")
