# The Windows build: update.exe, the stand-in mirn.exe and windows_tests.exe,
# all three in the top of the build directory, where the tests look for them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(MINGW)
  # Only system DLLs at run time: the C and C++ runtimes and winpthreads are
  # linked in.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# --- update.exe ------------------------------------------------------------
file(GLOB UPDATE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/update/*.cpp)
file(GLOB UPDATE_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/update/resources/*.rc)
if(NOT UPDATE_SOURCES)
  message(FATAL_ERROR "no sources in update/")
endif()
if(UPDATE_RESOURCES)
  enable_language(RC)
endif()

add_executable(update ${UPDATE_SOURCES} ${UPDATE_RESOURCES})
target_include_directories(update PRIVATE ${CMAKE_SOURCE_DIR})
update_warnings(update)
update_relative_file_names(update)
if(UPDATE_RESOURCES)
  # The resource script names its icon and manifest relative to itself.
  set_property(SOURCE ${UPDATE_RESOURCES} APPEND PROPERTY INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/update/resources)
endif()
if(MINGW)
  target_compile_options(update PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Os>)
  # A program entered through wmain needs the Unicode start-up code.
  if(EXISTS ${CMAKE_SOURCE_DIR}/update/main.cpp)
    file(STRINGS ${CMAKE_SOURCE_DIR}/update/main.cpp UPDATE_WMAIN REGEX "wmain[ \t]*\\(")
    if(UPDATE_WMAIN)
      target_link_options(update PRIVATE -municode)
    endif()
  endif()
endif()
# dbghelp.dll is loaded at run time by the stack-trace printer, not linked.
target_link_libraries(update PRIVATE kernel32 ntdll)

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
update_warnings(windows_tests)
add_dependencies(windows_tests update mirn)

# Under Wine the tests share one prefix of this build's own, kept alive by a
# persistent wineserver for the length of the test run and ended afterwards.
set(UPDATE_TEST_ENVIRONMENT "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(UPDATE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the Windows tests")
  set(UPDATE_TEST_ENVIRONMENT
      "WINEPREFIX=${UPDATE_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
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
