# The Windows cross tree: every win32/ folder of the sources (Qt-free Windows
# API layers) and their tests under tests/**/win32/, run under Wine by ctest.
include(GoogleTest)

set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

include(ZelkWindowsLayers)
zelk_define_pch(windows_test HEADERS ${ZELK_PCH_WINDOWS_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
  LIBS GTest::gtest GTest::gmock)

# zelk_win_test(<name> SOURCES ... LIBS ...): one test program, run under Wine.
function(zelk_win_test name)
  cmake_parse_arguments(Z "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${Z_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${Z_LIBS} GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  zelk_warnings(${name})
  zelk_unity(${name})
  zelk_use_pch(${name} windows_test)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endfunction()

zelk_windows_layers(TESTS)

# The package and its test, once the program's target exists.
include(ZelkWindowsPackage)
