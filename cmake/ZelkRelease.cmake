# The Linux release package: `cpack` in the build tree (or the `package`
# target) makes Zelk-<version>-linux-<arch>.tar.gz, a gzip tar with one top
# folder that holds the program tree as it runs:
#   Zelk, zelk-ip-browser, mihomo, zelk-share, data/app.so, data/app_assets/...
# The self-update unpacks it into <root>/releases/<version>/ and points
# <root>/current at it. Only the component "release" goes into the archive:
# the guard helper and its polkit action live at fixed system paths that root
# installs, so they belong to a distribution package, not to this tree.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

install(TARGETS Zelk RUNTIME DESTINATION . COMPONENT release)
# The exit-IP lookup's browser, which the app starts from its own folder.
install(TARGETS zelk-ip-browser RUNTIME DESTINATION . COMPONENT release)
install(TARGETS app LIBRARY DESTINATION data COMPONENT release)
install(DIRECTORY ${ZELK_ASSET_DIR}/ DESTINATION data/app_assets COMPONENT release)
if(TARGET mihomo)
  install(PROGRAMS $<TARGET_FILE:mihomo> DESTINATION . COMPONENT release)
endif()
# The sharing core, which the network sharing runtime looks for beside Zelk.
if(TARGET zelk-share)
  install(TARGETS zelk-share RUNTIME DESTINATION . COMPONENT release)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(zelk_release_arch arm64)
else()
  set(zelk_release_arch x86_64)
endif()
include(ZelkArchivePackage)
zelk_archive_package(TGZ linux-${zelk_release_arch})
