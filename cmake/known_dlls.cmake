# The DLLs that update.exe, update-stage.exe and update_client.dll may
# import: Windows' known DLLs, which the system takes from the system
# directory whatever lies beside the program, in its current directory or on
# the PATH. An import of any other DLL is looked for beside the program
# first, where a DLL that another process planted would run in the program,
# elevated or not, before its first line.
#   ntdll.dll     mapped into every process by the system itself before any
#                 other DLL, never searched for
#   kernel32.dll  listed under HKLM\SYSTEM\CurrentControlSet\Control\Session
#                 Manager\KnownDLLs
#   msvcrt.dll    listed there too; the C runtime of the MinGW-w64 builds
#   user32.dll, gdi32.dll  listed there too; delay-loaded by update-stage.exe
#                 alone, for the watcher's window, after it has limited the
#                 DLL search to the system directory (no program's import
#                 table names either: WINDOWLESS below)
# The kit loads what else it needs (bcrypt.dll, rstrtmgr.dll, and
# user32.dll where update_recover brings a watcher's window to the front)
# at run time from the system directory only, update.exe so loads
# dbghelp.dll, and the watcher's window comctl32.dll (version 6, through
# update-stage.exe's manifest; not a known DLL).
set(UPDATE_KNOWN_DLLS kernel32.dll ntdll.dll msvcrt.dll user32.dll gdi32.dll)
# What no program's import table names: update.exe and the kit's DLL,
# which runs inside other people's programs, make no window, and
# update-stage.exe loads them when its window is shown (a start without
# them is a third of one with them under Wine).
set(UPDATE_WINDOW_DLLS user32.dll gdi32.dll comctl32.dll)

# Fails unless every DLL that `dump` (the output of objdump -p for `file`)
# names as imported is one of UPDATE_KNOWN_DLLS; sets `out_imports` in the
# caller to the imported names.
function(check_known_dll_imports file dump out_imports)
  string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
  if(NOT import_lines)
    message(FATAL_ERROR "no import table in ${file}")
  endif()
  set(imports)
  foreach(line ${import_lines})
    string(REGEX REPLACE "DLL Name: " "" dll "${line}")
    string(TOLOWER "${dll}" dll)
    string(STRIP "${dll}" dll)
    if(NOT dll IN_LIST UPDATE_KNOWN_DLLS)
      message(FATAL_ERROR "${file} imports ${dll}, which is not one of Windows' known DLLs (${UPDATE_KNOWN_DLLS})")
    endif()
    list(APPEND imports ${dll})
  endforeach()
  set(${out_imports} "${imports}" PARENT_SCOPE)
endfunction()
