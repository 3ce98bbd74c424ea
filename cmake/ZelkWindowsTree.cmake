# The Windows cross tree: every win32/ folder of the sources (Qt-free Windows
# API layers) and their tests under tests/**/win32/, run under Wine by ctest.
include(GoogleTest)

set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# The cross tree's shared precompiled headers: libraries, tests.
zelk_define_pch(windows HEADERS ${ZELK_PCH_WINDOWS_HEADERS})
zelk_define_pch(windows_test HEADERS ${ZELK_PCH_WINDOWS_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
  LIBS GTest::gtest GTest::gmock)

# zelk_win_library(<name> SOURCES ... LIBS ...)
function(zelk_win_library name)
  cmake_parse_arguments(Z "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${Z_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${Z_LIBS})
  zelk_warnings(${name})
  zelk_unity(${name})
  zelk_use_pch(${name} windows)
endfunction()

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

# A recursive glob only lets "*" stand for one folder here, which missed nested
# folders such as tests/platform/win32; list the depths explicitly instead.
file(GLOB zelk_win_lists LIST_DIRECTORIES false CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/*/win32/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/*/*/win32/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/*/*/*/win32/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/*/*/*/*/win32/CMakeLists.txt)
list(SORT zelk_win_lists)
# Libraries first, then their tests.
set(zelk_win_src_lists)
set(zelk_win_test_lists)
foreach(list_file ${zelk_win_lists})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${list_file})
  if(rel MATCHES "^build")
    continue()
  elseif(rel MATCHES "^tests/")
    list(APPEND zelk_win_test_lists ${list_file})
  else()
    list(APPEND zelk_win_src_lists ${list_file})
  endif()
endforeach()
foreach(list_file ${zelk_win_src_lists} ${zelk_win_test_lists})
  get_filename_component(dir ${list_file} DIRECTORY)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
endforeach()

# The package and its test, once the program's target exists.
include(ZelkWindowsPackage)
