# Checks that the shipped programs import Windows' known DLLs only
# (cmake/known_dlls.cmake says which and why).
#   cmake "-DFILES=update.exe|update-stage.exe|update_client.dll" "-DWINDOWLESS=update.exe|update-stage.exe|..."
#         -DOBJDUMP=... -P check_known_dlls.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/known_dlls.cmake)
string(REPLACE "|" ";" files "${FILES}")
# Those of them whose import table names no DLL of windows: they make no
# window, or (update-stage.exe) load those DLLs only when they show one.
string(REPLACE "|" ";" windowless "${WINDOWLESS}")
if(NOT files)
  message(FATAL_ERROR "no FILES to check")
endif()
foreach(file ${files})
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  check_known_dll_imports(${file} "${dump}" imports)
  if(file IN_LIST windowless)
    foreach(dll ${imports})
      if(dll IN_LIST UPDATE_WINDOW_DLLS)
        message(FATAL_ERROR "${file} imports ${dll}: it loads no DLL of windows when it starts")
      endif()
    endforeach()
  endif()
  message(STATUS "${file}: ${imports}")
endforeach()
