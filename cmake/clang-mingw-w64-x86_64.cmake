# The toolchain of the `windows-clang` preset: clang++ cross-compiling for
# 64-bit Windows against the MinGW-w64 cross toolchain of the `windows`
# preset (its sysroot, GCC's POSIX-thread libstdc++ and runtime libraries),
# linked by lld. The programs run under Wine, as in the `windows` preset.
#
# Clang's own search for that GCC does not take Debian's "12-posix" directory
# for a version, so the directories are named here.
#
# On Windows (MSYS2's MINGW64 environment, with its clang and lld packages):
# a native build with that clang, which uses the environment's own headers
# and libraries; the tests run directly.
if(CMAKE_HOST_WIN32)
  find_program(CMAKE_C_COMPILER NAMES clang REQUIRED)
  find_program(CMAKE_CXX_COMPILER NAMES clang++ REQUIRED)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
  return()
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(UPDATE_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES clang REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++ REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${UPDATE_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${UPDATE_MINGW_PREFIX})
find_program(CMAKE_RC_COMPILER NAMES ${UPDATE_MINGW_PREFIX}-windres llvm-windres)

set(CMAKE_SYSROOT /usr/${UPDATE_MINGW_PREFIX})
# The newest installed GCC of the POSIX thread model (std::thread needs it).
file(GLOB UPDATE_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${UPDATE_MINGW_PREFIX}/*-posix)
list(SORT UPDATE_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
set(UPDATE_MINGW_GCC_DIR "")
if(UPDATE_MINGW_GCC_DIRS)
  list(GET UPDATE_MINGW_GCC_DIRS 0 UPDATE_MINGW_GCC_DIR)
endif()
if(NOT UPDATE_MINGW_GCC_DIR OR NOT IS_DIRECTORY "${UPDATE_MINGW_GCC_DIR}/include/c++")
  message(FATAL_ERROR "no POSIX-thread MinGW-w64 GCC under /usr/lib/gcc/${UPDATE_MINGW_PREFIX} "
                      "(Debian: g++-mingw-w64-x86-64-posix)")
endif()

set(_update_cxx_headers
    "-stdlib++-isystem ${UPDATE_MINGW_GCC_DIR}/include/c++"
    "-stdlib++-isystem ${UPDATE_MINGW_GCC_DIR}/include/c++/${UPDATE_MINGW_PREFIX}"
    "-stdlib++-isystem ${UPDATE_MINGW_GCC_DIR}/include/c++/backward")
list(JOIN _update_cxx_headers " " _update_cxx_headers)
set(CMAKE_CXX_FLAGS_INIT "${_update_cxx_headers}")
# -pthread: what GCC's POSIX-thread driver adds by itself, as libstdc++ needs
# winpthreads.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${UPDATE_MINGW_GCC_DIR} -pthread")
# The same for DLLs (the staging kit's update_client.dll).
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

include(${CMAKE_CURRENT_LIST_DIR}/mingw-sysroot.cmake)
