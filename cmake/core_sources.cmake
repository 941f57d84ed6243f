# The rules that update.exe and the staging kit share (core/): paths and their
# conversion, text, errors and their texts, the probe, the listing, the
# staged-file walk, the application's name resolution, the growing-buffer
# query, the value and handle types and the shared Windows calls. Each
# consumer builds them with its own flags (update.exe without exceptions and
# with its own allocator, the kit with exceptions, the host tests with the
# sanitizers).
#   CORE_SOURCES        the logic
#   CORE_WIN32_SOURCES  its Windows layer (the host tests use the in-memory
#                       Windows instead)
get_filename_component(_core_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(GLOB CORE_SOURCES CONFIGURE_DEPENDS ${_core_root}/core/*.cpp)
set(CORE_WIN32_SOURCES ${_core_root}/core/platform_win32.cpp)
list(REMOVE_ITEM CORE_SOURCES ${CORE_WIN32_SOURCES})
if(NOT CORE_SOURCES)
  message(FATAL_ERROR "no sources in core/")
endif()
