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

# Build speed. A cold build is dominated by parsing the same Qt, standard and
# test headers again in every file, and by linking; CI turns all of these on
# (scripts/setup with ZELK_CI=1), a developer tree keeps one object per file.
option(ZELK_UNITY "Compile libraries and test programs in batches of files (unity build)" OFF)
set(ZELK_UNITY_BATCH_SIZE 16 CACHE STRING "Files per batch of a unity build")
option(ZELK_MIN_DEBUG_INFO "Line tables and function names only (-g1): smaller objects, faster links" OFF)
set(ZELK_LINKER "auto" CACHE STRING "Linker: auto (lld when the compiler can use it), lld, mold, bfd")
set_property(CACHE ZELK_LINKER PROPERTY STRINGS auto lld mold bfd)
option(ZELK_SHARED_PCH "One precompiled header per kind of target, shared by all of that kind" ON)
option(ZELK_MERGE_TESTS "Join the test programs of each test folder into a few large programs" OFF)

if(ZELK_MIN_DEBUG_INFO)
  # Comes after CMAKE_CXX_FLAGS_DEBUG's -g on the command line, so it wins.
  add_compile_options(-g1)
endif()

include(CheckLinkerFlag)
if(ZELK_LINKER STREQUAL "auto")
  # lld links the tree several times faster than GNU ld; use it where the
  # compiler can drive it (also for the mingw-w64 cross tree).
  check_linker_flag(CXX -fuse-ld=lld ZELK_HAVE_LLD)
  if(ZELK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
elseif(NOT ZELK_LINKER STREQUAL "bfd")
  check_linker_flag(CXX -fuse-ld=${ZELK_LINKER} ZELK_HAVE_${ZELK_LINKER})
  if(NOT ZELK_HAVE_${ZELK_LINKER})
    message(FATAL_ERROR "ZELK_LINKER=${ZELK_LINKER}, but the compiler cannot use it (install it: scripts/packages.txt)")
  endif()
  add_link_options(-fuse-ld=${ZELK_LINKER})
endif()

# Warnings for our own targets only; third-party headers come in as system includes.
function(zelk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(ZELK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 at -O3 reports std::string's own copies as overlapping, overflowing
    # or out of bounds and the members of strings in aggregate tables as maybe
    # uninitialized, inside the standard library's inlined code (-Wrestrict,
    # -Wstringop-overflow, -Warray-bounds, -Wmaybe-uninitialized: known false
    # positives, which stopped Release builds of the host and of tests):
    # warnings, never a stop.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=stringop-overflow
                                               -Wno-error=array-bounds -Wno-error=maybe-uninitialized)
    endif()
  endif()
endfunction()

# Batches a target's files into unity sources when ZELK_UNITY is on. A file
# that cannot share a batch (it must not: fix the clash instead) can still opt
# out with the source property SKIP_UNITY_BUILD_INCLUSION.
function(zelk_unity target)
  if(ZELK_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${ZELK_UNITY_BATCH_SIZE})
    # GCC spares a file's own anonymous-namespace types from this warning only
    # in the main file; in a batch every file is an included one, so it would
    # fire on code that is fine (coroutine frames holding such types).
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    # The moc output of a target (its mocs_compilation.cpp) joins the target's
    # last batch instead of being compiled on its own: on its own it parses the
    # Qt modules again without the shared header, about 4 CPU-seconds for a
    # library with a few widgets, while in a batch those headers are already
    # read. The file only exists once automoc has run, which every compile
    # step of the target waits for.
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      get_target_property(binary_dir ${target} BINARY_DIR)
      set(mocs ${binary_dir}/${target}_autogen/mocs_compilation.cpp)
      set(wrapper ${binary_dir}/${target}_mocs_in_batch.cpp)
      file(CONFIGURE OUTPUT ${wrapper} CONTENT "#include \"${mocs}\"\n")
      target_sources(${target} PRIVATE ${wrapper})
      set_source_files_properties(${mocs} TARGET_DIRECTORY ${target}
        PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endif()
endfunction()

# Precompiled headers. Each kind of target (libraries with Qt, test programs,
# the Windows cross tree) shares ONE precompiled header, built once by a small
# target of its own (zelk_pch_<kind>) and reused with REUSE_FROM: one header
# per library cost a few hundred megabytes and a full parse each.
#
# A header can only be reused by a file compiled with the same settings that
# shape it (-fPIC, optimisation, the standard); GCC would otherwise ignore it
# and, as -Winvalid-pch is on, the build fails. So the reuse is decided at the
# end of configuration, when every target has all its options: a target with
# its own optimisation level gets a header of its own.
set(ZELK_PCH_LIBRARY_HEADERS
  <algorithm> <cstdint> <functional> <map> <memory> <optional> <stdexcept> <string>
  <string_view> <utility> <vector>
  <QByteArray> <QCoreApplication> <QDir> <QFile> <QFileInfo> <QHash> <QList> <QObject>
  <QPointer> <QString> <QStringList> <QTimer>
  # Most batches read JSON and run coroutines: these two cost about 2.9
  # CPU-seconds to parse in each batch that includes them.
  <qcoro/qcorotask.h> ${PROJECT_SOURCE_DIR}/core/json/ordered_json_extern.h)
set(ZELK_PCH_TEST_HEADERS ${ZELK_PCH_LIBRARY_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
set(ZELK_PCH_WINDOWS_HEADERS
  <cstdint> <functional> <map> <memory> <optional> <string> <string_view> <vector>
  <windows.h>)

# zelk_define_pch(<kind> LIBS ... [LINK ...]): the target that builds the
# shared header of a kind; LIBS give it the include folders and definitions its
# users have; every user links LINK (what the header's extern templates name).
function(zelk_define_pch kind)
  cmake_parse_arguments(Z "" "" "HEADERS;LIBS;LINK" ${ARGN})
  if(NOT ZELK_SHARED_PCH)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/zelk_pch/${kind}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the shared precompiled header.\n")
  add_library(zelk_pch_${kind} STATIC ${source})
  target_link_libraries(zelk_pch_${kind} PRIVATE ${Z_LIBS})
  target_precompile_headers(zelk_pch_${kind} PRIVATE ${Z_HEADERS})
  # Tests are executables, which would otherwise be built as -fPIE; they are
  # built with -fPIC (zelk_use_pch) so that one header serves both.
  set_target_properties(zelk_pch_${kind} PROPERTIES
    POSITION_INDEPENDENT_CODE ON AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  set_property(GLOBAL PROPERTY ZELK_PCH_${kind}_HEADERS "${Z_HEADERS}")
  set_property(GLOBAL PROPERTY ZELK_PCH_${kind}_LINK "${Z_LINK}")
  set_property(GLOBAL PROPERTY ZELK_PCH_${kind}_LIBS "${Z_LIBS}")
endfunction()

# zelk_use_pch(<target> <kind>): the target takes the shared header of <kind>
# (settled at the end of configuration, see above).
function(zelk_use_pch target kind)
  if(NOT ZELK_SHARED_PCH OR NOT TARGET zelk_pch_${kind})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZELK_PCH_USERS ${target})
  set_property(TARGET ${target} PROPERTY ZELK_PCH_KIND ${kind})
  get_property(link GLOBAL PROPERTY ZELK_PCH_${kind}_LINK)
  if(link)
    target_link_libraries(${target} PRIVATE ${link})
  endif()
endfunction()

# Older spelling, for lists that still call it.
function(zelk_pch target)
  zelk_use_pch(${target} library)
endfunction()

function(zelk_settle_pch)
  get_property(users GLOBAL PROPERTY ZELK_PCH_USERS)
  foreach(target IN LISTS users)
    get_target_property(kind ${target} ZELK_PCH_KIND)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(options MATCHES "(^|;)-O[0-9sgz]?(;|$)")
      get_property(headers GLOBAL PROPERTY ZELK_PCH_${kind}_HEADERS)
      target_precompile_headers(${target} PRIVATE ${headers})
      # Its own copy of the header needs the folders the shared one was
      # built with, not their libraries.
      get_property(libs GLOBAL PROPERTY ZELK_PCH_${kind}_LIBS)
      foreach(lib IN LISTS libs)
        target_include_directories(${target} SYSTEM PRIVATE
          $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
      endforeach()
    else()
      target_precompile_headers(${target} REUSE_FROM zelk_pch_${kind})
    endif()
    # Most targets have no class for moc, so their moc batch is an empty file;
    # mapping the header into it cost about 2.7 CPU-seconds apiece (over 240 of
    # them), and the batches that are not empty parse mostly Qt modules the
    # header does not hold.
    get_target_property(binary_dir ${target} BINARY_DIR)
    set_source_files_properties(${binary_dir}/${target}_autogen/mocs_compilation.cpp
      TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
endfunction()

# zelk_at_configuration_end(<function>): runs <function> once every list has
# been read, in the order asked, before the precompiled headers are settled
# (so the targets it makes get their header too).
function(zelk_at_configuration_end step)
  set_property(GLOBAL APPEND PROPERTY ZELK_CONFIGURATION_END_STEPS ${step})
endfunction()

function(zelk_end_configuration)
  get_property(steps GLOBAL PROPERTY ZELK_CONFIGURATION_END_STEPS)
  foreach(step IN LISTS steps)
    cmake_language(CALL ${step})
  endforeach()
  zelk_settle_pch()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zelk_end_configuration)

# Every header compiles on its own, as the first line of a file: CI's unity
# batches hide a header that leans on what an earlier file of its batch
# included (a type only declared where an inline function needs it whole),
# and a tree built one file at a time (a Release tree for the benchmarks)
# then fails. zelk_headers_alone(<target>) makes, for each header beside the
# target's sources, a file that includes only that header, compiled with the
# target's own settings, never in a batch, and without the shared
# precompiled header: CI's Linux tree goes without it on 6 cores or more, so
# a header that leans on it would fail there one file at a time. Not part of
# `all`. Objects only: nothing is linked (so no debug information, a quarter
# of a file's cost), and ccache keeps them between runs.
#
# Each file's cost is nearly all the header's own includes, which no
# grouping can share without hiding the fault (figures in CONTRIBUTING). Two
# targets:
# - `headers_alone`: every header. CI runs it (scripts/test), as its trees
#   are all batched.
# - `headers_alone_without_source`: the headers no source file of their name
#   goes with (about one in seven). scripts/test runs it outside CI: a header
#   with a source file of its name is that file's first include
#   (scripts/check-layout holds every source to it), so a tree that compiles
#   one file at a time (a developer's) already compiles it alone, if with the
#   shared precompiled header, whose includes CI's run then finds missing.
if(NOT TARGET headers_alone)
  add_custom_target(headers_alone)
  add_custom_target(headers_alone_without_source)
endif()

function(zelk_headers_alone target)
  # At the end of the target's folder, once its lists have added all their
  # libraries, and where the imported targets they name are seen.
  get_property(targets DIRECTORY PROPERTY ZELK_HEADERS_ALONE_TARGETS)
  if(NOT targets)
    cmake_language(DEFER CALL zelk_make_headers_alone)
  endif()
  set_property(DIRECTORY APPEND PROPERTY ZELK_HEADERS_ALONE_TARGETS ${target})
endfunction()

# The headers of each target of this folder: those among its sources and
# those named after one of its files; a header of the same folders that no
# target names goes with the folder's last target, which links the others.
function(zelk_make_headers_alone)
  get_property(targets DIRECTORY PROPERTY ZELK_HEADERS_ALONE_TARGETS)
  get_property(taken GLOBAL PROPERTY ZELK_HEADERS_ALONE_TAKEN)
  set(folders)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(own)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      if(NOT path MATCHES "^${PROJECT_SOURCE_DIR}/" OR path MATCHES "/win32/")
        continue()
      endif()
      get_filename_component(dir ${path} DIRECTORY)
      list(APPEND folders ${dir})
      string(REGEX REPLACE "\\.(cpp|h)$" ".h" header ${path})
      if(EXISTS ${header} AND NOT header IN_LIST taken)
        list(APPEND own ${header})
        list(APPEND taken ${header})
      endif()
    endforeach()
    set(headers_${target} ${own})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(GET targets -1 last)
  foreach(dir IN LISTS folders)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.h)
    foreach(header IN LISTS found)
      if(NOT header IN_LIST taken)
        list(APPEND headers_${last} ${header})
        list(APPEND taken ${header})
      endif()
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY ZELK_HEADERS_ALONE_TAKEN ${taken})
  foreach(target IN LISTS targets)
    if(headers_${target})
      zelk_headers_alone_target(${target} ${headers_${target}})
    endif()
  endforeach()
endfunction()

function(zelk_headers_alone_target target)
  set(paired)
  set(unpaired)
  foreach(header IN LISTS ARGN)
    string(REGEX REPLACE "\\.h$" ".cpp" source ${header})
    if(EXISTS ${source})
      list(APPEND paired ${header})
    else()
      list(APPEND unpaired ${header})
    endif()
  endforeach()
  if(paired)
    zelk_headers_alone_objects(${target} ${target}_headers_alone ${paired})
    add_dependencies(headers_alone ${target}_headers_alone)
  endif()
  if(unpaired)
    zelk_headers_alone_objects(${target} ${target}_headers_alone_without_source ${unpaired})
    add_dependencies(headers_alone ${target}_headers_alone_without_source)
    add_dependencies(headers_alone_without_source ${target}_headers_alone_without_source)
  endif()
endfunction()

# zelk_headers_alone_objects(<target> <check> <headers...>): the object
# library <check>, one file per header, compiled as <target> is.
function(zelk_headers_alone_objects target check)
  set(files)
  foreach(header IN LISTS ARGN)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
    set(file ${CMAKE_BINARY_DIR}/headers_alone/${relative}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "#include \"${relative}\"\n")
    list(APPEND files ${file})
  endforeach()
  add_library(${check} OBJECT EXCLUDE_FROM_ALL ${files})
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if(libraries)
    target_link_libraries(${check} PRIVATE ${libraries})
  endif()
  target_include_directories(${check} PRIVATE ${PROJECT_SOURCE_DIR}
    $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(options)
    # A batch's own warning switch is no part of a file compiled alone.
    list(REMOVE_ITEM options -Wno-subobject-linkage)
    target_compile_options(${check} PRIVATE ${options})
  endif()
  # Nothing links these objects: no debug information, which was a quarter of
  # a file's cost.
  target_compile_options(${check} PRIVATE -g0)
  # OPTIMIZE_DEPENDENCIES: its files wait for the generated headers of the
  # libraries it names, not for their builds.
  set_target_properties(${check} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF UNITY_BUILD OFF
    OPTIMIZE_DEPENDENCIES ON)
endfunction()

# zelk_library(<name> SOURCES ... LIBS ...): one static library per folder of concern.
function(zelk_library name)
  cmake_parse_arguments(Z "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${Z_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${Z_PUBLIC_LIBS} PRIVATE ${Z_LIBS})
  zelk_warnings(${name})
  zelk_unity(${name})
  zelk_use_pch(${name} library)
  zelk_headers_alone(${name})
endfunction()
