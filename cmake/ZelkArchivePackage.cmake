# zelk_archive_package(<generator> <platform>): the package `cpack` makes in
# this tree, Zelk-<version>-<platform> with one top folder holding the
# install component "release" as the program runs from it.
macro(zelk_archive_package generator platform)
  set(CPACK_GENERATOR ${generator})
  set(CPACK_PACKAGE_NAME Zelk)
  set(CPACK_PACKAGE_VENDOR Zelk)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_FILE_NAME "Zelk-${PROJECT_VERSION}-${platform}")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL release)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_SOURCE_GENERATOR "")
  include(CPack)
endmacro()
