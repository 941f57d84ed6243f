# What both MinGW-w64 toolchains share: libraries and headers come from the
# MinGW sysroot only, and the programs built run under Wine.
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(UPDATE_WINE NAMES wine)
if(UPDATE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_WINE})
endif()
