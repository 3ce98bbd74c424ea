# Settings shared by the Linux tree and the Windows cross tree.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "" FORCE)
endif()

find_program(ZELK_CCACHE ccache)
if(ZELK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${ZELK_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ZELK_CCACHE})
endif()

option(ZELK_WERROR "Treat warnings in our code as errors" ON)

# Warnings for our own targets only; third-party headers come in as system includes.
function(zelk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(ZELK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Precompiled headers: the heavy standard and Qt headers most files use.
function(zelk_pch target)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    target_precompile_headers(${target} PRIVATE <string> <vector> <map> <memory> <functional>)
  else()
    target_precompile_headers(${target} PRIVATE <string> <vector> <map> <memory> <functional>
      <QObject> <QString> <QByteArray> <QList> <QHash>)
  endif()
endfunction()

# zelk_library(<name> SOURCES ... LIBS ...): one static library per folder of concern.
function(zelk_library name)
  cmake_parse_arguments(Z "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${Z_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${Z_PUBLIC_LIBS} PRIVATE ${Z_LIBS})
  zelk_warnings(${name})
  zelk_pch(${name})
endfunction()
