# The Qt-free Windows layers (every */win32/ folder of the sources), shared by
# both Windows trees: the cross tree builds them with their tests under Wine,
# the program tree builds them into Zelk.exe and the app.

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# The layers' shared precompiled header.
zelk_define_pch(windows HEADERS ${ZELK_PCH_WINDOWS_HEADERS})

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

# zelk_windows_layers([TESTS]): adds the layers' folders, libraries first,
# then (with TESTS) their tests under tests/.
function(zelk_windows_layers)
  cmake_parse_arguments(Z "TESTS" "" "" ${ARGN})
  # A recursive glob only lets "*" stand for one folder here, which missed
  # nested folders such as tests/platform/win32; list the depths explicitly.
  file(GLOB lists LIST_DIRECTORIES false CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/*/win32/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/*/*/win32/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/*/*/*/win32/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/*/*/*/*/win32/CMakeLists.txt)
  list(SORT lists)
  set(src_lists)
  set(test_lists)
  foreach(list_file ${lists})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${list_file})
    if(rel MATCHES "^build")
      continue()
    elseif(rel MATCHES "^tests/")
      list(APPEND test_lists ${list_file})
    elseif(rel MATCHES "^bench/" AND NOT Z_TESTS)
      continue()
    else()
      list(APPEND src_lists ${list_file})
    endif()
  endforeach()
  if(NOT Z_TESTS)
    set(test_lists)
  endif()
  foreach(list_file ${src_lists} ${test_lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()
