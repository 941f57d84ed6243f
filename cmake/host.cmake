# The host build: the logic of the shared rules, of the updater and of the
# kit (everything but the real Windows layers and the process entries)
# against the in-memory Windows of tests/host, with the address and
# undefined-behaviour sanitizers.
set(UPDATE_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${UPDATE_SANITIZERS})
add_link_options(-fsanitize=address,undefined)

# The shared rules (cmake/core_sources.cmake), then the updater's own logic
# and the kit's, each without its Windows layer and its entry.
include(${CMAKE_SOURCE_DIR}/cmake/core_sources.cmake)
add_library(core_logic STATIC ${CORE_SOURCES})
target_include_directories(core_logic PUBLIC ${CMAKE_SOURCE_DIR})
update_warnings(core_logic)
update_relative_file_names(core_logic)

file(GLOB UPDATE_LOGIC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/update/*.cpp)
list(REMOVE_ITEM UPDATE_LOGIC_SOURCES
     ${CMAKE_SOURCE_DIR}/update/platform_win32.cpp
     ${CMAKE_SOURCE_DIR}/update/main.cpp
     ${CMAKE_SOURCE_DIR}/update/alloc.cpp)
add_library(update_logic STATIC ${UPDATE_LOGIC_SOURCES})
target_link_libraries(update_logic PUBLIC core_logic)
update_warnings(update_logic)
update_relative_file_names(update_logic)

# The staging kit's logic (client/), without its Windows layer, its C
# interface and its command's entry point.
include(${CMAKE_SOURCE_DIR}/cmake/kit_sources.cmake)
add_library(kit_logic STATIC ${KIT_LOGIC_SOURCES})
target_link_libraries(kit_logic PUBLIC core_logic)
update_warnings(kit_logic)
update_relative_file_names(kit_logic)

find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB HOST_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*.cpp)
if(HOST_TEST_SOURCES)
  add_executable(host_tests ${HOST_TEST_SOURCES})
  target_link_libraries(host_tests PRIVATE kit_logic update_logic core_logic GTest::gtest GTest::gtest_main)
  update_warnings(host_tests)
  update_relative_file_names(host_tests)
  # Listed when ctest runs, not at build time, so a build never runs tests.
  gtest_discover_tests(host_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
else()
  message(WARNING "no sources in tests/host/: host_tests is not built")
endif()
