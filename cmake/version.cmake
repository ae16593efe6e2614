# The version, worked out from git at every build into one generated source (and a few text files
# for the manual pages, the metainfo and the packages); a new commit recompiles that source only.
# -DPLINTHMARK_VERSION=X sets it by hand, for a build outside git or a test of upgrades.
set(PLINTHMARK_VERSION "" CACHE STRING "The version to build (empty: from git, or the project's outside git)")
set(PLINTHMARK_VERSION_DIR ${PROJECT_BINARY_DIR}/version)
add_custom_target(plinthmark_version_files
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${PLINTHMARK_VERSION_DIR}
          -DBASE_VERSION=${PROJECT_VERSION} -DOVERRIDE=${PLINTHMARK_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${PLINTHMARK_VERSION_DIR}/version.cpp ${PLINTHMARK_VERSION_DIR}/version.txt
             ${PLINTHMARK_VERSION_DIR}/version-date.txt
  COMMENT "Working out the version"
  VERBATIM)
add_library(plinthmark_version STATIC ${PLINTHMARK_VERSION_DIR}/version.cpp)
target_include_directories(plinthmark_version PUBLIC ${PROJECT_SOURCE_DIR})
add_dependencies(plinthmark_version plinthmark_version_files)
