# The staging kit's sources (client/), by room. Which room holds what is in
# ARCHITECTURE.md; what each build takes is decided here alone:
#   KIT_LIBRARY_SOURCES  update_client.dll and its static twin: every room
#                        but the command's own (feed/ included: the fetch
#                        reads and verifies the manifest)
#   KIT_COMMAND_SOURCES  update-stage.exe's own: its subcommands, its lines,
#                        its entry and the watcher's window
#   KIT_LOGIC_SOURCES    the host tests and the fuzz targets, against the
#                        in-memory Windows: everything that is not
#                        Windows-only
# Windows-only, by folder: api/ (the C edge, which includes <windows.h>),
# window/ (the progress window), and every win32/ folder (the real
# platform layer, the command's entry).
get_filename_component(_kit_root ${CMAKE_CURRENT_LIST_DIR}/../client ABSOLUTE)
file(GLOB_RECURSE _kit_all CONFIGURE_DEPENDS ${_kit_root}/*.cpp)
if(NOT _kit_all)
  message(FATAL_ERROR "no sources in client/")
endif()

set(KIT_LIBRARY_SOURCES ${_kit_all})
list(FILTER KIT_LIBRARY_SOURCES EXCLUDE REGEX "^${_kit_root}/(command|window)/")
set(KIT_COMMAND_SOURCES ${_kit_all})
list(FILTER KIT_COMMAND_SOURCES INCLUDE REGEX "^${_kit_root}/(command|window)/")
set(KIT_LOGIC_SOURCES ${_kit_all})
list(FILTER KIT_LOGIC_SOURCES EXCLUDE REGEX "^${_kit_root}/(api|window)/|/win32/")
