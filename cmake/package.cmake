# Debian packages from the install rules, by CPack: plinthmark (the programs, the plug-in and what
# puts them on the desktop) and plinthmark-sandbox (the local service, for development and tests).
# CPack packs the tree the build already made, so that a package costs seconds, not a rebuild.

# Each package carries the copyright and the changelog where Debian keeps them, the changelog
# compressed without a time stamp so that the same sources give the same package, with an entry for
# this build's version on top.
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/packaging/changelog -DVERSION_DIR=${PLINTHMARK_VERSION_DIR}
          -DOUTPUT=${PROJECT_BINARY_DIR}/packaging/changelog -P ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
  COMMAND ${GZIP} -9nf ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
          ${PLINTHMARK_VERSION_DIR}/version.txt ${PLINTHMARK_VERSION_DIR}/version-date.txt
  VERBATIM)
add_custom_target(plinthmark_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_dependencies(plinthmark_installable plinthmark_changelog)
foreach(package plinthmark plinthmark-sandbox)
  set(component plinthmark)
  if(package STREQUAL "plinthmark-sandbox")
    set(component sandbox)
  endif()
  install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME plinthmark
        COMPONENT plinthmark)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plinthmark)
set(CPACK_PACKAGE_VENDOR "Plinthmark")
set(CPACK_PACKAGE_CONTACT "Plinthmark developers <developers@plinthmark.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://plinthmark.com")
# The version is this build's, known only once it is built: read when CPack runs.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake.in ${PROJECT_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackOptions.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Stripped as dh_strip does, with the debugging information in a -dbgsym package beside each, which
# debuggers find by the binaries' build IDs under /usr/lib/debug/.build-id.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
find_program(OBJCOPY objcopy REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/cmake/strip_notes.cmake.in ${PROJECT_BINARY_DIR}/CPackStripNotes.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/CPackStripNotes.cmake)
set(CPACK_COMPONENTS_ALL plinthmark sandbox)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE plinthmark)
# dpkg-shlibdeps looks for our own libraries in the package itself, where the run path points.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_PREFIX}/${PLINTHMARK_INSTALL_PRIVATEDIR})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_PLINTHMARK_PACKAGE_NAME plinthmark)
# SQLite is loaded only by the commands that keep a batch journal, so no binary names it for
# dpkg-shlibdeps to find; what it finds is added to this.
set(CPACK_DEBIAN_PLINTHMARK_PACKAGE_DEPENDS "libsqlite3-0 (>= ${SQLITE_VERSION})")
# xdg-open opens the browser for sign-in and for the page; a Secret Service keeps the tokens.
set(CPACK_DEBIAN_PLINTHMARK_PACKAGE_RECOMMENDS "xdg-utils, gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PLINTHMARK_PACKAGE_SUGGESTS "darktable, plinthmark-sandbox")
# The first line is the synopsis; CPack indents the rest, and makes an empty line " .".
set(CPACK_DEBIAN_PLINTHMARK_DESCRIPTION "publish photos to a Plinthmark portfolio
Plinthmark publishes photos to the Plinthmark portfolio service through its
publishing plug-in, as a photo application would: sign in with the browser or
a personal access token, choose a portfolio, and publish. Photos are rendered
to JPEG (JPEG, PNG, TIFF, WebP and HEIF are read) and uploaded with a key that
keeps the service from ever holding one twice; every failure is worded for the
user and retried when that may help.

It offers a command line (plinthmark), a page in the browser (plinthmark ui,
also in the desktop's menu and in the file manager's Open With for photos) and
an export storage for darktable. Tokens are kept in the desktop's keyring.")

set(CPACK_DEBIAN_SANDBOX_PACKAGE_NAME plinthmark-sandbox)
set(CPACK_DEBIAN_SANDBOX_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SANDBOX_DESCRIPTION "local Plinthmark service for development and tests
A local implementation of the Plinthmark service: OAuth 2 sign-in with PKCE,
personal access tokens, portfolios, media uploads with idempotency keys and a
dashboard, kept in SQLite under a folder of its own. Faults can be scripted for
tests. It is meant for development, demonstrations and end-to-end tests of
Plinthmark on the local machine, never as a public service.")

include(CPack)
