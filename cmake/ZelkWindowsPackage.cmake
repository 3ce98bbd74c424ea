# The Windows package of the cross tree: `cpack` in build-win makes
# Zelk-<version>-windows-x86_64.zip with one top folder holding the program
# as it runs: Zelk.exe and data/app_assets/assets/icon/zelk-rounded.ico.
install(TARGETS Zelk RUNTIME DESTINATION . COMPONENT release)
install(FILES ${CMAKE_BINARY_DIR}/bin/data/app_assets/assets/icon/zelk-rounded.ico
  DESTINATION data/app_assets/assets/icon COMPONENT release)

include(ZelkArchivePackage)
zelk_archive_package(ZIP windows-x86_64)

# Packs into a folder of the test's own and lists what the package holds.
add_test(NAME WindowsPackage.HoldsTheProgramAndItsRoundedIcon
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
    -P ${PROJECT_SOURCE_DIR}/tests/host/windows_package_test.cmake)
