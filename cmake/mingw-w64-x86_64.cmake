# The toolchain of the `windows` preset.
#
# On Linux: cross-compiles for 64-bit Windows with MinGW-w64 (POSIX thread
# model) and runs the resulting programs under Wine.
# On Windows: builds natively with the compiler CMake finds (MSYS2 MinGW-w64
# g++, or clang++ when CXX says so) and runs the tests directly.
if(CMAKE_HOST_WIN32)
  return()
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(UPDATE_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${UPDATE_MINGW_PREFIX}-gcc-posix ${UPDATE_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${UPDATE_MINGW_PREFIX}-g++-posix ${UPDATE_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${UPDATE_MINGW_PREFIX}-windres)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-sysroot.cmake)
