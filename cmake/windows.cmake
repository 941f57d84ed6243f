# The Windows build: update.exe, the stand-in mirn.exe and windows_tests.exe,
# all three in the top of the build directory, where the tests look for them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(MINGW)
  # Only system DLLs at run time: the C and C++ runtimes and winpthreads are
  # linked in.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# --- update.exe ------------------------------------------------------------
# Its own sources, and the rules it shares with the kit (cmake/core_sources.cmake).
include(${CMAKE_SOURCE_DIR}/cmake/core_sources.cmake)
file(GLOB UPDATE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/update/*.cpp)
file(GLOB UPDATE_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/update/resources/*.rc)
if(NOT UPDATE_SOURCES)
  message(FATAL_ERROR "no sources in update/")
endif()
if(UPDATE_RESOURCES)
  enable_language(RC)
endif()

# Debug information for the stack trace of a fatal stop, kept out of the
# executable in a file beside it (docs/development.md, "Stack traces"):
#   dwarf  DWARF 4, moved into {name}.debug with a .gnu_debuglink to it, for
#          gdb. dbghelp does not look there (Windows' reads no DWARF at all,
#          Wine's follows no .gnu_debuglink of a Windows module), so a trace of
#          this build names only system functions.
#   pdb    CodeView in {name}.pdb (clang and lld only), which the dbghelp of
#          Windows and of Wine both find and read: the shipped build.
set(UPDATE_DEBUG_FORMAT dwarf CACHE STRING "Debug information of update.exe: dwarf (update.debug) or pdb (update.pdb)")
set_property(CACHE UPDATE_DEBUG_FORMAT PROPERTY STRINGS dwarf pdb)
find_program(UPDATE_OBJCOPY NAMES x86_64-w64-mingw32-objcopy objcopy)
find_program(UPDATE_LLVM_OBJCOPY NAMES llvm-objcopy)

# An object library gets the compile options only; the executables and DLLs
# it goes into get the link and its symbol file ({output name}.pdb or .debug).
function(update_debug_info target)
  get_target_property(type ${target} TYPE)
  # The output's name without its suffix, known at configure time (a
  # custom command's byproducts take no generator expression of a target).
  get_target_property(base ${target} OUTPUT_NAME)
  if(NOT base)
    set(base ${target})
  endif()
  if(UPDATE_DEBUG_FORMAT STREQUAL "pdb")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-g;-gcodeview>")
    if(type STREQUAL "OBJECT_LIBRARY")
      return()
    endif()
    # The executable names its PDB without a directory, and the PDB names the
    # sources relative to the source tree (update\run.cpp): no build path.
    # -Brepro: the time stamp in the executable's header and the PDB's
    # identity are a hash of the output, not the time of the link, so that
    # one commit gives the same files (the compiler's command lines in the
    # PDB still hold the source path: scripts/release.sh builds in a fixed one).
    # The link runs in the output directory, so the PDB is named without it.
    target_link_options(${target} PRIVATE "-Wl,--pdb=${base}.pdb" "-Wl,-Xlink=-Brepro"
                        "-Wl,-Xlink=-pdbaltpath:%_PDB%" "-Wl,-Xlink=-pdbsourcepath:.")
    # lld keeps the runtime libraries' DWARF beside the PDB; llvm-objcopy
    # drops it and keeps the executable's link to the PDB (GNU objcopy does not).
    if(UPDATE_LLVM_OBJCOPY)
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${UPDATE_LLVM_OBJCOPY} --strip-debug $<TARGET_FILE_NAME:${target}>
        WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
        VERBATIM)
    endif()
  elseif(UPDATE_DEBUG_FORMAT STREQUAL "dwarf")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-gdwarf-4>)
    if(type STREQUAL "OBJECT_LIBRARY")
      return()
    endif()
    if(NOT UPDATE_OBJCOPY)
      message(WARNING "no objcopy: ${target} keeps its debug information")
      return()
    endif()
    # --strip-all drops the symbol table too: it holds object file names.
    set(debug_file ${base}.debug)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${UPDATE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> ${debug_file}
      COMMAND ${UPDATE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug_file} $<TARGET_FILE_NAME:${target}>
      WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
      BYPRODUCTS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${debug_file}
      VERBATIM)
  else()
    message(FATAL_ERROR "UPDATE_DEBUG_FORMAT is dwarf or pdb, not '${UPDATE_DEBUG_FORMAT}'")
  endif()
endfunction()

# The compile and link options of update.exe's code, the shared rules' too.
function(update_program_options target)
  update_warnings(${target})
  update_relative_file_names(${target})
  if(MINGW)
    # Small: no exception or type-information machinery (the program uses
    # neither; the library's size and index checks end as runtime aborts,
    # update/alloc.cpp), one thread (no guarded statics), and every unused
    # function and datum dropped at link time.
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-Os -fno-exceptions -fno-rtti -fno-threadsafe-statics -ffunction-sections -fdata-sections>)
    update_debug_info(${target})
  endif()
endfunction()

# The shared rules as update.exe builds them, once for update.exe and its twin.
add_library(update_core OBJECT ${CORE_SOURCES} ${CORE_WIN32_SOURCES})
target_include_directories(update_core PRIVATE ${CMAKE_SOURCE_DIR})
update_program_options(update_core)

# update.exe and its test-only twin update_hooks.exe are built from the same
# sources with the same options; only the twin defines UPDATE_TEST_HOOKS.
function(update_program target)
  add_executable(${target} ${UPDATE_SOURCES} $<TARGET_OBJECTS:update_core> ${UPDATE_RESOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  update_program_options(${target})
  if(MINGW)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
    # A program entered through wmain needs the Unicode start-up code.
    if(UPDATE_WMAIN)
      target_link_options(${target} PRIVATE -municode)
    endif()
  endif()
  # dbghelp.dll is loaded at run time by the stack-trace printer, not linked.
  target_link_libraries(${target} PRIVATE kernel32 ntdll)
endfunction()

if(UPDATE_RESOURCES)
  # The resource script names its icon and manifest relative to itself.
  set_property(SOURCE ${UPDATE_RESOURCES} APPEND PROPERTY INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/update/resources)
endif()
if(MINGW AND EXISTS ${CMAKE_SOURCE_DIR}/update/main.cpp)
  file(STRINGS ${CMAKE_SOURCE_DIR}/update/main.cpp UPDATE_WMAIN REGEX "wmain[ \t]*\\(")
endif()

update_program(update)
# Only for the tests: deliberate overflow, allocation failure and fatal stop
# at start (update/test_hooks.h). Never installed or shipped.
update_program(update_hooks)
target_compile_definitions(update_hooks PRIVATE UPDATE_TEST_HOOKS)

# --- the stand-in main application ----------------------------------------
add_executable(mirn ${CMAKE_SOURCE_DIR}/tests/windows/standin/mirn.cpp)
update_warnings(mirn)
if(MINGW)
  target_link_options(mirn PRIVATE -municode)
endif()

# --- GoogleTest, built with the same compiler ------------------------------
set(UPDATE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources to build for the Windows tests; empty to use an installed GTest package")
if(UPDATE_GOOGLETEST_SOURCE AND EXISTS ${UPDATE_GOOGLETEST_SOURCE}/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${UPDATE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(UPDATE_GTEST_MAIN gtest_main)
else()
  find_package(GTest REQUIRED)
  set(UPDATE_GTEST_MAIN GTest::gtest_main)
endif()

# --- windows_tests.exe: starts the real update.exe --------------------------
file(GLOB WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*_test.cpp)
add_executable(windows_tests ${CMAKE_SOURCE_DIR}/tests/windows/harness.cpp ${WINDOWS_TEST_SOURCES})
target_include_directories(windows_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(windows_tests PRIVATE UNICODE _UNICODE)
target_link_libraries(windows_tests PRIVATE ${UPDATE_GTEST_MAIN})
# The resources test reads update.exe's version information (version.dll).
target_link_libraries(windows_tests PRIVATE version)
# The kit's tests hash what they stage with the system's SHA-256 (bcrypt.dll),
# which the kit itself loads at run time and no longer links.
target_link_libraries(windows_tests PRIVATE bcrypt)
update_warnings(windows_tests)
add_dependencies(windows_tests update update_hooks mirn)

# Under Wine the tests share one prefix of this build's own, kept alive by a
# persistent wineserver for the length of the test run and ended afterwards.
set(UPDATE_TEST_ENVIRONMENT "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  # One prefix for every Windows build of the tree: the builds run their tests
  # one after the other, and a new prefix costs 10 s or more.
  set(UPDATE_WINEPREFIX ${CMAKE_SOURCE_DIR}/build/wineprefix CACHE PATH "Wine prefix of the Windows tests")
  # A UTF-8 locale whatever ctest was given (none, on a fresh machine): Wine
  # cannot make files with non-ASCII names without one.
  set(UPDATE_TEST_ENVIRONMENT
      "WINEPREFIX=${UPDATE_WINEPREFIX}" "UPDATE_WINEPREFIX=${UPDATE_WINEPREFIX}" "WINEDEBUG=-all"
      "WINEDLLOVERRIDES=mscoree,mshtml=" "LC_ALL=C.UTF-8")
  add_test(NAME wine_start COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/wine-env.sh start)
  add_test(NAME wine_stop COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/wine-env.sh stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300
                       ENVIRONMENT "${UPDATE_TEST_ENVIRONMENT}")
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60
                       ENVIRONMENT "${UPDATE_TEST_ENVIRONMENT}")
endif()

add_test(NAME windows_tests COMMAND windows_tests --gtest_color=no)
set_tests_properties(windows_tests PROPERTIES TIMEOUT 600)
if(UPDATE_TEST_ENVIRONMENT)
  set_tests_properties(windows_tests PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${UPDATE_TEST_ENVIRONMENT}")
endif()

# The kill campaign: a watched update of 300 files with the updater, the
# watcher or the whole Wine server killed at 44 moments, or the disk filled
# at 6 (a tmpfs of the case's own, as root; skipped where it cannot be
# mounted), and a prepared one killed at 11 (its preparer, kit_stager.exe,
# among them), each recovered as the application's next start would; driven
# from the Linux side, in a Wine prefix of its own (wineprefix-kills in the
# build directory), so that killing the server touches no other test.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME kill_campaign COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/windows/kill_campaign.py
                                        ${CMAKE_BINARY_DIR})
    set_tests_properties(kill_campaign PROPERTIES TIMEOUT 900)
    # A watched update that settles or rolls back on a full disk: the
    # install directory on a small tmpfs that the test mounts (as root;
    # skipped otherwise) and always unmounts.
    add_test(NAME full_disk COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/windows/full_disk.py
                                    ${CMAKE_BINARY_DIR})
    set_tests_properties(full_disk PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED wine
                                              ENVIRONMENT "${UPDATE_TEST_ENVIRONMENT}")
  endif()
endif()

# update.exe as users get it: no build machine path and no test hook in it,
# and no library check in its own code that ends any other way than as a
# runtime abort.
add_test(NAME shipped_executable
         COMMAND ${CMAKE_COMMAND} -DFILES=$<TARGET_FILE:update> -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -DBINARY_DIR=${CMAKE_BINARY_DIR}
                 "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:update>;$<TARGET_OBJECTS:update_core>,|>" -DNM=${CMAKE_NM}
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_shipped.cmake)
set_tests_properties(shipped_executable PROPERTIES TIMEOUT 120)

# --- the staging kit (client/): library, DLL and command --------------------
# The kit's own sources and the rules it shares with the updater, built once
# more for the kit: with exceptions (its edge, client/base/boundary.h, turns them
# into codes) and without the updater's replacement of the allocator.
# update-stage.exe's own sources (its entry, its table of subcommands and
# its writer of lines to the standard streams) are not the library's.
# The watcher's window (client/window/) is the command's alone: the
# library, inside other people's programs, makes no window and imports no
# user32.dll or gdi32.dll (cmake/kit_sources.cmake).
include(${CMAKE_SOURCE_DIR}/cmake/kit_sources.cmake)

function(kit_options target)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  update_warnings(${target})
  update_relative_file_names(${target})
  if(MINGW)
    target_compile_options(${target} PRIVATE -Os -ffunction-sections -fdata-sections)
    # The DLL and update-stage.exe are shipped: symbol files beside them, as
    # for update.exe, and in the clang build the same reproducible link.
    update_debug_info(${target})
  endif()
endfunction()

add_library(kit_core OBJECT ${CORE_SOURCES} ${CORE_WIN32_SOURCES})
kit_options(kit_core)
add_library(update_client_objects OBJECT ${KIT_LIBRARY_SOURCES})
kit_options(update_client_objects)
set(KIT_OBJECTS $<TARGET_OBJECTS:update_client_objects> $<TARGET_OBJECTS:kit_core>)

# bcrypt.dll and rstrtmgr.dll are not imported: the kit loads them from the
# system directory when first needed (client/platform/win32/platform_win32.cpp), so that
# no bcrypt.dll beside a program or in its current directory is ever taken.
add_library(update_client STATIC ${KIT_OBJECTS})
target_include_directories(update_client PUBLIC ${CMAKE_SOURCE_DIR}/client/api)
target_link_libraries(update_client PUBLIC ntdll kernel32)

# The DLL exports exactly the functions of client/api/update_client.h (the .def
# file), and imports system DLLs only.
add_library(update_client_dll SHARED ${KIT_OBJECTS} ${CMAKE_SOURCE_DIR}/client/api/update_client.def)
set_target_properties(update_client_dll PROPERTIES OUTPUT_NAME update_client PREFIX "" IMPORT_PREFIX "")
target_link_libraries(update_client_dll PRIVATE ntdll kernel32)
if(MINGW)
  target_link_options(update_client_dll PRIVATE -Wl,--gc-sections)
  update_debug_info(update_client_dll)
endif()

add_executable(update-stage ${KIT_COMMAND_SOURCES} ${CMAKE_SOURCE_DIR}/client/command/resources/update-stage.rc)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/client/command/resources/update-stage.rc APPEND PROPERTY INCLUDE_DIRECTORIES
             ${CMAKE_SOURCE_DIR}/client/command/resources)
# user32.dll and gdi32.dll are known DLLs (cmake/known_dlls.cmake);
# comctl32.dll is not, and the window loads it from the system directory.
# The two are delay-loaded: only a watcher that shows its window loads them.
# Under Wine their start-up tripled the command's (35 ms a start without
# them, 104 ms with), and the watcher starts while the updater waits for it.
# They are linked from libraries made from the functions that the window
# calls (cmake/window_*.def): for GNU ld, delay-import libraries
# (dlltool -y); for lld, which delays only what import libraries in its own
# format name, such libraries (llvm-dlltool) and --delayload. The import
# check below keeps both DLLs off the program's import table.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(UPDATE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  set(dlltool ${UPDATE_LLVM_DLLTOOL} -m i386:x86-64 -l)
else()
  find_program(UPDATE_GNU_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
  set(dlltool ${UPDATE_GNU_DLLTOOL} -y)
endif()
set(window_libraries)
foreach(dll user32 gdi32)
  set(def ${CMAKE_SOURCE_DIR}/cmake/window_${dll}.def)
  set(library ${CMAKE_BINARY_DIR}/lib${dll}_window.a)
  add_custom_command(OUTPUT ${library} COMMAND ${dlltool} ${library} -d ${def} -D ${dll}.dll
                     DEPENDS ${def} VERBATIM)
  list(APPEND window_libraries ${library})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_options(update-stage PRIVATE "-Wl,--delayload=${dll}.dll")
  endif()
endforeach()
add_custom_target(window_import_libraries DEPENDS ${window_libraries})
add_dependencies(update-stage window_import_libraries)
target_link_libraries(update-stage PRIVATE update_client ${window_libraries})
kit_options(update-stage)
if(MINGW)
  target_link_options(update-stage PRIVATE -municode -Wl,--gc-sections)
endif()

# The kit as users get it: no build machine path and no test hook in the
# command, the DLL and its import library, and nothing in their objects that
# ends the process or (in the library) writes to the host's standard streams.
add_test(NAME shipped_kit
         COMMAND ${CMAKE_COMMAND}
                 "-DFILES=$<TARGET_FILE:update-stage>|$<TARGET_FILE:update_client_dll>|$<TARGET_LINKER_FILE:update_client_dll>"
                 -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DBINARY_DIR=${CMAKE_BINARY_DIR}
                 "-DLIBRARY_OBJECTS=$<JOIN:${KIT_OBJECTS},|>"
                 "-DPROGRAM_OBJECTS=$<JOIN:$<TARGET_OBJECTS:update-stage>,|>" -DNM=${CMAKE_NM}
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_shipped.cmake)
set_tests_properties(shipped_kit PROPERTIES TIMEOUT 120)

# --- the kit's tests ----------------------------------------------------------
# Stand-in applications that use the kit: one that stages a whole update
# (killed part-way by the tests), a GUI one that hands over (the console
# window check under Xvfb), and the C example of the authors' guide,
# compiled as C11 from the guide itself so that it cannot rot.
enable_language(C)
add_executable(kit_stager ${CMAKE_SOURCE_DIR}/tests/windows/kit/stager.cpp)
# It checks what it stages with bcrypt.dll's SHA-256 of its own.
target_link_libraries(kit_stager PRIVATE update_client bcrypt)
update_warnings(kit_stager)
add_executable(kit_gui WIN32 ${CMAKE_SOURCE_DIR}/tests/windows/kit/gui_hand_over.cpp)
target_link_libraries(kit_gui PRIVATE update_client_dll)
target_include_directories(kit_gui PRIVATE ${CMAKE_SOURCE_DIR}/client/api)
update_warnings(kit_gui)
# What another process of the user would plant as bcrypt.dll (the tests copy
# it under that name): it records every process it is loaded into.
add_library(planted_bcrypt SHARED ${CMAKE_SOURCE_DIR}/tests/windows/kit/planted_dll.cpp)
set_target_properties(planted_bcrypt PROPERTIES PREFIX "")
update_warnings(planted_bcrypt)

set(UPDATE_GUIDE ${CMAKE_SOURCE_DIR}/docs/authors.md)
file(READ ${UPDATE_GUIDE} UPDATE_GUIDE_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${UPDATE_GUIDE})
string(FIND "${UPDATE_GUIDE_TEXT}" "<!-- kit example:" UPDATE_EXAMPLE_AT)
if(UPDATE_EXAMPLE_AT LESS 0)
  message(FATAL_ERROR "docs/authors.md has no kit example")
endif()
string(SUBSTRING "${UPDATE_GUIDE_TEXT}" ${UPDATE_EXAMPLE_AT} -1 UPDATE_EXAMPLE)
string(FIND "${UPDATE_EXAMPLE}" "```c\n" UPDATE_EXAMPLE_START)
math(EXPR UPDATE_EXAMPLE_START "${UPDATE_EXAMPLE_START} + 5")
string(SUBSTRING "${UPDATE_EXAMPLE}" ${UPDATE_EXAMPLE_START} -1 UPDATE_EXAMPLE)
string(FIND "${UPDATE_EXAMPLE}" "```" UPDATE_EXAMPLE_END)
string(SUBSTRING "${UPDATE_EXAMPLE}" 0 ${UPDATE_EXAMPLE_END} UPDATE_EXAMPLE)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kit_example.c CONTENT "${UPDATE_EXAMPLE}" @ONLY)
add_executable(kit_example ${CMAKE_BINARY_DIR}/kit_example.c)
set_target_properties(kit_example PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(kit_example PRIVATE update_client)
target_compile_options(kit_example PRIVATE -Wall -Wextra -Wpedantic -Werror)
# The guide's whole update (examples/gui_app.c): a Win32 application that
# calls the DLL as an author's does; the tests install it as mirn.exe.
add_executable(gui_app WIN32 ${CMAKE_SOURCE_DIR}/examples/gui_app.c)
set_target_properties(gui_app PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(gui_app PRIVATE ${CMAKE_SOURCE_DIR}/client/api)
target_link_libraries(gui_app PRIVATE update_client_dll)
target_compile_options(gui_app PRIVATE -Wall -Wextra -Wpedantic -Werror)
# What the guide says of the kit's structures and constants ("How the last
# update ended", "Sizes"), as static assertions that each Windows build
# compiles against the header; and, in the clang build (the release's), the
# sizes it gives the shipped files, against the files.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(guide_facts ${CMAKE_BINARY_DIR}/guide_facts.c)
  add_custom_command(OUTPUT ${guide_facts}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/guide_sizes.py asserts ${UPDATE_GUIDE}
            ${CMAKE_SOURCE_DIR}/client/api/update_client.h ${CMAKE_SOURCE_DIR}/node/index.d.ts ${guide_facts}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/guide_sizes.py ${UPDATE_GUIDE} ${CMAKE_SOURCE_DIR}/client/api/update_client.h
            ${CMAKE_SOURCE_DIR}/node/index.d.ts
    VERBATIM)
  add_library(guide_facts OBJECT ${guide_facts})
  set_target_properties(guide_facts PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_include_directories(guide_facts PRIVATE ${CMAKE_SOURCE_DIR}/client/api)
  target_compile_options(guide_facts PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    add_test(NAME guide_file_sizes
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/guide_sizes.py files ${UPDATE_GUIDE}
                     ${CMAKE_BINARY_DIR})
    set_tests_properties(guide_file_sizes PROPERTIES TIMEOUT 60)
  endif()
else()
  message(WARNING "no Python 3: the guide's sizes are not checked")
endif()

if(MINGW)
  foreach(target kit_stager kit_gui kit_example gui_app)
    target_link_options(${target} PRIVATE -municode)
  endforeach()
endif()

# The new updater's tests compute SHA-256 digests with bcrypt.dll of their
# own; the kit no longer imports it for them.
target_link_libraries(windows_tests PRIVATE update_client bcrypt)
# The fetch tests' web server and its proxy (tests/windows/web_server.h):
# free ports found with Winsock, the proxy's script beside the tests.
target_link_libraries(windows_tests PRIVATE ws2_32 crypt32)
configure_file(${CMAKE_SOURCE_DIR}/tests/windows/web/fault_proxy.py ${CMAKE_BINARY_DIR}/fault_proxy.py COPYONLY)
add_dependencies(windows_tests kit_stager kit_gui kit_example gui_app planted_bcrypt update-stage update_client_dll)

# The DLL's export table is exactly the header's functions; the DLL and
# both programs import Windows' known DLLs only.
find_program(UPDATE_OBJDUMP NAMES x86_64-w64-mingw32-objdump llvm-objdump objdump)
if(UPDATE_OBJDUMP)
  add_test(NAME kit_dll_exports
           COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:update_client_dll> -DHEADER=${CMAKE_SOURCE_DIR}/client/api/update_client.h
                   -DOBJDUMP=${UPDATE_OBJDUMP} -P ${CMAKE_SOURCE_DIR}/cmake/check_kit_exports.cmake)
  set_tests_properties(kit_dll_exports PROPERTIES TIMEOUT 60)
  add_test(NAME known_dll_imports
           COMMAND ${CMAKE_COMMAND}
                   "-DFILES=$<TARGET_FILE:update>|$<TARGET_FILE:update-stage>|$<TARGET_FILE:update_client_dll>"
                   "-DWINDOWLESS=$<TARGET_FILE:update>|$<TARGET_FILE:update-stage>|$<TARGET_FILE:update_client_dll>"
                   -DOBJDUMP=${UPDATE_OBJDUMP} -P ${CMAKE_SOURCE_DIR}/cmake/check_known_dlls.cmake)
  set_tests_properties(known_dll_imports PROPERTIES TIMEOUT 60)
endif()
