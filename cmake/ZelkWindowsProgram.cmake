# The Windows program tree's package: bin/ holds the program folder as it
# runs, and `cpack` zips it as Zelk-<version>-windows-x86_64.zip.
#   Zelk.exe, mihomo.exe, zelk-share.exe, Qt's and the libraries' DLLs, the
#   mingw runtime
#   platforms/ styles/ imageformats/ iconengines/ tls/   Qt's plug-ins
#   translations/   Qt's own texts in the program's languages
#   data/app.so, data/app_assets/assets/{flags, icon, ...}
# Debian has no windeployqt, so the list of DLLs and plug-ins is ours; the
# package test checks every import of every shipped binary against it.

get_filename_component(zelk_sdk ${Qt6_DIR}/../../.. ABSOLUTE)
set(zelk_mingw_runtime_dirs /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)

# The DLLs beside Zelk.exe: the program, app.so and the core load them from
# the program's folder.
set(ZELK_WINDOWS_SDK_DLLS
  Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll Qt6Network.dll Qt6Concurrent.dll Qt6Svg.dll
  libcrypto-3-x64.dll libssl-3-x64.dll libssh.dll libzlib1.dll libqrencode.dll
  libZXing.dll libsimdjson.dll)
set(ZELK_WINDOWS_RUNTIME_DLLS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
# Qt's plug-ins: the window system, the native style, HTTPS through Schannel,
# the tray's .ico, QR pictures and the SVG icons.
set(ZELK_WINDOWS_QT_PLUGINS
  platforms/qwindows.dll
  styles/qwindowsvistastyle.dll
  tls/qschannelbackend.dll
  imageformats/qico.dll imageformats/qjpeg.dll imageformats/qgif.dll imageformats/qsvg.dll
  iconengines/qsvgicon.dll)

# The programs and the application library: with the lists above, every
# binary the package ships (the package's check holds the folder to them).
set(ZELK_WINDOWS_PROGRAMS Zelk.exe mihomo.exe zelk-share.exe data/app.so)

# Qt's own texts (standard dialog buttons, a text field's menu) in the
# program's languages, as the application loads them: "qtbase_<locale>" from
# the translations folder of Qt's prefix, which for a program with Qt's DLLs
# beside it is the program's own folder. The files do not depend on the
# platform: Debian's (qt6-translations-l10n), for the locales the program
# hands the toolkit; Debian has none for Thai, Hindi, Vietnamese and
# Indonesian, and Latin and English need none.
set(ZELK_QT_TRANSLATIONS ar de es it ja ko pt_BR ru tr zh_CN)
set(zelk_qt_translation_dir /usr/share/qt6/translations)

set(zelk_package_stamp ${CMAKE_BINARY_DIR}/windows_package_files.stamp)
set(zelk_copy_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_BIN_DIR}/translations)
set(zelk_copied_translations)
foreach(locale ${ZELK_QT_TRANSLATIONS})
  find_file(zelk_qt_translation_${locale} qtbase_${locale}.qm PATHS ${zelk_qt_translation_dir}
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  list(APPEND zelk_copy_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
    ${zelk_qt_translation_${locale}} ${ZELK_BIN_DIR}/translations/qtbase_${locale}.qm)
  list(APPEND zelk_copied_translations ${zelk_qt_translation_${locale}})
endforeach()
foreach(dll ${ZELK_WINDOWS_SDK_DLLS})
  list(APPEND zelk_copy_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${zelk_sdk}/bin/${dll} ${ZELK_BIN_DIR}/${dll})
endforeach()
foreach(dll ${ZELK_WINDOWS_RUNTIME_DLLS})
  find_file(zelk_runtime_${dll} ${dll} PATHS ${zelk_mingw_runtime_dirs} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  list(APPEND zelk_copy_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${zelk_runtime_${dll}} ${ZELK_BIN_DIR}/${dll})
endforeach()
foreach(plugin ${ZELK_WINDOWS_QT_PLUGINS})
  get_filename_component(plugin_dir ${plugin} DIRECTORY)
  list(APPEND zelk_copy_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_BIN_DIR}/${plugin_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${zelk_sdk}/plugins/${plugin} ${ZELK_BIN_DIR}/${plugin})
endforeach()
add_custom_command(OUTPUT ${zelk_package_stamp}
  ${zelk_copy_commands}
  COMMAND ${CMAKE_COMMAND} -E touch ${zelk_package_stamp}
  DEPENDS ${zelk_copied_translations}
  COMMENT "Copying the DLLs and Qt plug-ins into the program folder")
add_custom_target(windows_package_files ALL DEPENDS ${zelk_package_stamp})

install(DIRECTORY ${ZELK_BIN_DIR}/ DESTINATION . COMPONENT release)
include(ZelkArchivePackage)
zelk_archive_package(ZIP windows-x86_64)

# The program folder holds the binaries the package ships and no other (no
# test program), and every DLL that one of them imports is in the package or
# is part of Windows: a missing one fails here, not on the user's machine.
add_test(NAME WindowsProgram.EveryImportIsInThePackage
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-windows-imports ${ZELK_BIN_DIR} ${ZELK_WINDOWS_PROGRAMS}
    ${ZELK_WINDOWS_SDK_DLLS} ${ZELK_WINDOWS_RUNTIME_DLLS} ${ZELK_WINDOWS_QT_PLUGINS})

# The program as packaged, started under Wine by a test program of its own.
include(GoogleTest)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
add_executable(windows_program_tests ${PROJECT_SOURCE_DIR}/tests/windows_program/program_test.cpp)
target_include_directories(windows_program_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(windows_program_tests PRIVATE GTest::gtest_main)
# Runs from the tree's tests folder, where no runtime DLL is on its path.
target_link_options(windows_program_tests PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(windows_program_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
zelk_warnings(windows_program_tests)
add_dependencies(windows_program_tests Zelk app mihomo windows_package_files)
gtest_discover_tests(windows_program_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 600 RESOURCE_LOCK zelk_single_instance)

# The Qt-side Windows adapters' own cases (tests/windows_program: the
# scanner's adapter, the administrator check and the programs that come
# with Windows, launch at login, the box files, the proxy settings, the host
# entry, the reload of the system's fonts, Qt's translations from the
# package, and the Windows halves of the seams: the path-key rule, the
# system's words, the OS version text, the notification area's menu), which the Linux tree cannot build: one program under Wine,
# started from the tree's tests folder with the package's DLLs on its path (the
# package must hold no test program). The scanner's and the administrator
# check's cases run PowerShell's stand-in (tests/support/win32).
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support/win32 ${CMAKE_BINARY_DIR}/tests/support/win32)
add_executable(windows_adapter_tests
  ${PROJECT_SOURCE_DIR}/tests/windows_program/adapter_main.cpp
  ${PROJECT_SOURCE_DIR}/tests/windows_program/adapter_case.h
  ${PROJECT_SOURCE_DIR}/tests/windows_program/boundary_entry_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/windows_program/windows_box_file_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/windows_program/windows_launch_at_startup_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/windows_program/windows_privilege_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/windows_program/windows_process_scanner_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/windows_program/windows_proxy_settings_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/windows_program/system_fonts_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/windows_program/toolkit_language_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/windows_program/windows_seams_test.cpp)
target_include_directories(windows_adapter_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(windows_adapter_tests PRIVATE
  zelk_app_boundary zelk_process_scan zelk_elevation zelk_node_testers zelk_launch_at_startup
  zelk_storage zelk_platform zelk_base_win32 zelk_powershell_stand_in_session zelk_system_fonts
  zelk_i18n zelk_connections_services zelk_connect_models zelk_platform_words zelk_tray
  Qt6::Widgets GTest::gtest)
set_target_properties(windows_adapter_tests PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
  CROSSCOMPILING_EMULATOR "/usr/bin/env;WINEPATH=${ZELK_BIN_DIR};${PROJECT_SOURCE_DIR}/scripts/wine-run")
zelk_warnings(windows_adapter_tests)
add_dependencies(windows_adapter_tests windows_package_files powershell_stand_in)
# Qt's prefix for a program whose Qt DLLs lie in another folder (the tests
# with the package's) is that folder's parent: the tree, whose translations
# are the package's (for Zelk.exe, beside its Qt DLLs, it is the package).
file(CREATE_LINK ${ZELK_BIN_DIR}/translations ${CMAKE_BINARY_DIR}/translations SYMBOLIC)
gtest_discover_tests(windows_adapter_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 300 LABELS windows-adapters)

# The start-up benchmark's baseline, a bare Qt Widgets program on this SDK
# (bench/, not the package); the Linux tree's bench starts it beside the package.
add_subdirectory(${PROJECT_SOURCE_DIR}/bench/windows_start ${CMAKE_BINARY_DIR}/bench/windows_start)

# Ends the running program's session as Windows does at sign-out; the Wine
# cases of the Linux tree run it in the program's prefix (from the tree's
# tests folder, beside the package's bin).
add_executable(end_session ${PROJECT_SOURCE_DIR}/tests/windows_program/end_session.cpp)
target_link_options(end_session PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(end_session PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
zelk_warnings(end_session)
