# Where an installed Plinthmark puts its parts, and how they find one another from there.
#
#   bin/                          plinthmark, plinthmark-ui, plinthmark-sandbox
#   lib/plinthmark/               the host SDK, the renderer and the keyring library
#   lib/plinthmark/Plinthmark.plugin/
#   share/plinthmark/darktable/   the export storage for darktable and its installer
#   share/applications, share/metainfo, share/icons/hicolor, share/man, the shells' completion folders
#   lib/systemd/user/ (/usr, /usr/local) or share/systemd/user/ (any other prefix, ~/.local)
#                                 the user unit plinthmark-watch@.service, the one file that names the
#                                 program by the path it was installed to (systemd wants it whole)
#
# Everything is found relative to the program ($ORIGIN), never by an absolute path, so that a tree
# unpacked or moved anywhere works as it is. The private folder is lib/plinthmark whatever the
# multiarch library folder is: the programs' run path and the host's look for the bundle name it.
include(GNUInstallDirs)

set(PLINTHMARK_INSTALL_PRIVATEDIR lib/plinthmark)
set(PLINTHMARK_INSTALL_BUNDLEDIR ${PLINTHMARK_INSTALL_PRIVATEDIR}/Plinthmark.plugin)
set(PLINTHMARK_APP_ID com.plinthmark.plinthmark)
set(PLINTHMARK_ICON_SIZES 16 22 24 32 48 64 128 256)

# Every install keeps a manifest of what it put where, in the build folder, one per place (see
# cmake/install_record.cmake); the folders other programs share are watched for being made.
set(shared_folders bin ${PLINTHMARK_INSTALL_PRIVATEDIR} lib/systemd/user share/systemd/user share/applications
    share/metainfo share/icons/hicolor/scalable/apps share/man/man1 share/bash-completion/completions
    share/zsh/vendor-completions share/zsh/site-functions share/fish/vendor_completions.d share/doc/plinthmark
    share/doc/plinthmark-sandbox share/plinthmark/darktable)
foreach(size IN LISTS PLINTHMARK_ICON_SIZES)
  list(APPEND shared_folders share/icons/hicolor/${size}x${size}/apps)
endforeach()
foreach(component plinthmark sandbox)
  install(CODE "
    set(PLINTHMARK_SHARED_FOLDERS \"${shared_folders}\")
    set(plinthmark_record start)
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_record.cmake\")
    " COMPONENT ${component})
endforeach()

#
# The run paths are the same in the build folder and once installed, so nothing rewrites them on
# installing. A run path that is rewritten is padded by CMake with empty entries in the build folder,
# and the dynamic loader reads an empty entry as the current folder: a library put in whatever
# folder the program was started from would be loaded in place of the system's. The programs look in
# the private folder first, then beside themselves, where the build folder keeps those libraries.
set_target_properties(plinthmark plinthmark-ui PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${PLINTHMARK_INSTALL_PRIVATEDIR};$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
# The bundle's library finds the SDK and the keyring library in the folder that holds the bundle.
set_target_properties(Plinthmark PROPERTIES INSTALL_RPATH "$ORIGIN/.." BUILD_WITH_INSTALL_RPATH ON)
set_target_properties(plinthmark_render plinthmark_camera PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)

install(TARGETS plinthmark plinthmark-ui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plinthmark)
install(TARGETS hostsdk plinthmark_render plinthmark_camera plinthmark_keyring
        LIBRARY DESTINATION ${PLINTHMARK_INSTALL_PRIVATEDIR} COMPONENT plinthmark NAMELINK_SKIP)
install(TARGETS Plinthmark LIBRARY DESTINATION ${PLINTHMARK_INSTALL_BUNDLEDIR} COMPONENT plinthmark)
install(DIRECTORY ${PLINTHMARK_BUNDLE_DIR}/Resources DESTINATION ${PLINTHMARK_INSTALL_BUNDLEDIR}
        COMPONENT plinthmark)
install(TARGETS plinthmark-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sandbox)

install(FILES darktable/plinthmark.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/plinthmark/darktable COMPONENT plinthmark)
install(PROGRAMS scripts/install-darktable DESTINATION ${CMAKE_INSTALL_DATADIR}/plinthmark/darktable
        COMPONENT plinthmark)

# The desktop entry and the metainfo share one lower-case reverse-DNS id, as AppStream asks; the
# metainfo's release is this build's version and the date of its commit.
install(FILES packaging/${PLINTHMARK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT plinthmark)
set(metainfo ${PROJECT_BINARY_DIR}/packaging/${PLINTHMARK_APP_ID}.metainfo.xml)
add_custom_command(
  OUTPUT ${metainfo}
  COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/${PLINTHMARK_APP_ID}.metainfo.xml.in
          -DVERSION_DIR=${PLINTHMARK_VERSION_DIR} -DOUTPUT=${metainfo} -P ${PROJECT_SOURCE_DIR}/cmake/with_version.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${PLINTHMARK_APP_ID}.metainfo.xml.in ${PLINTHMARK_VERSION_DIR}/version.txt
          ${PLINTHMARK_VERSION_DIR}/version-date.txt ${PROJECT_SOURCE_DIR}/cmake/with_version.cmake
  COMMENT "Writing the metainfo of this version"
  VERBATIM)
install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT plinthmark)

# The icon as drawn, and rendered at the sizes menus and docks ask for, by libvips from the drawing.
install(FILES host/page/www/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME plinthmark.svg COMPONENT plinthmark)
find_program(VIPS_PROGRAM vips REQUIRED)
set(icons)
foreach(size IN LISTS PLINTHMARK_ICON_SIZES)
  set(icon ${PROJECT_BINARY_DIR}/icons/${size}x${size}/plinthmark.png)
  add_custom_command(
    OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${VIPS_PROGRAM} thumbnail ${PROJECT_SOURCE_DIR}/host/page/www/icon.svg ${icon}[strip] ${size}
    DEPENDS ${PROJECT_SOURCE_DIR}/host/page/www/icon.svg
    VERBATIM)
  list(APPEND icons ${icon})
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT plinthmark)
endforeach()
add_custom_target(plinthmark_desktop_files ALL DEPENDS ${metainfo} ${icons})

# The systemd user unit that runs `plinthmark watch` for a folder from login on. systemd wants the
# program's whole path, which is known only when installing (make install PREFIX=, the package's
# /usr), so the unit is written then, straight into the tree being installed: installs of one build
# to several places at once must not share a file. The user manager looks in lib/systemd/user under
# /usr and /usr/local, and elsewhere only in the XDG data folders: share/systemd/user under
# ~/.local (XDG_DATA_HOME) and under each folder of XDG_DATA_DIRS.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
    set(units lib/systemd/user)
  else()
    set(units share/systemd/user)
  endif()
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${units}/plinthmark-watch@.service\")
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/plinthmark-watch@.service.in\" text)
  string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" text \"\${text}\")
  message(STATUS \"Installing: \${unit}\")
  get_filename_component(folder \"\${unit}\" DIRECTORY)
  file(MAKE_DIRECTORY \"\${folder}\")
  file(WRITE \"\${unit}\" \"\${text}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  " COMPONENT plinthmark)

# Manual pages, written from the programs' own --help by help2man, so that they say what the
# programs say: plinthmark(1) and a page per command (plinthmark-publish(1), ...; plinthmark-ui(1) is
# the page of `ui`), plinthmark-sandbox(1); compressed as Debian keeps them (man reads them so under
# any prefix). Dated as this build's commit, so that the same sources give the same pages.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(man_dir ${PROJECT_BINARY_DIR}/man)
set(man_stamps)
foreach(page "plinthmark|publish photos to a Plinthmark portfolio|plinthmark-sandbox"
             "plinthmark-sandbox|a local Plinthmark service for development and tests|plinthmark")
  string(REPLACE "|" ";" page "${page}")
  list(GET page 0 program)
  list(GET page 1 summary)
  list(GET page 2 see_also)
  # A folder of its own per program, made whole each time: a command that is gone leaves no page.
  add_custom_command(
    OUTPUT ${man_dir}/${program}.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${man_dir}/${program}
    COMMAND sh -c "SOURCE_DATE_EPOCH=$(date -u -d \"$(cat \"$0\")\" +%s) \"$1\" \"$2\" \"$(cat \"$3\")\" \"$4\" \"$5\" \"$6\""
            ${PLINTHMARK_VERSION_DIR}/version-date.txt ${PROJECT_SOURCE_DIR}/scripts/make-man $<TARGET_FILE:${program}>
            ${PLINTHMARK_VERSION_DIR}/version.txt "${summary}" ${man_dir}/${program} ${see_also}
    COMMAND sh -c "${GZIP} -9nf \"$0\"/*.1" ${man_dir}/${program}
    COMMAND ${CMAKE_COMMAND} -E touch ${man_dir}/${program}.stamp
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/scripts/make-man ${PLINTHMARK_VERSION_DIR}/version.txt
            ${PLINTHMARK_VERSION_DIR}/version-date.txt ${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m
    COMMENT "Writing the manual pages of ${program} from its --help"
    VERBATIM)
  list(APPEND man_stamps ${man_dir}/${program}.stamp)
endforeach()
add_custom_target(plinthmark_man ALL DEPENDS ${man_stamps})
install(DIRECTORY ${man_dir}/plinthmark/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plinthmark
        FILES_MATCHING PATTERN "*.1.gz")
install(DIRECTORY ${man_dir}/plinthmark-sandbox/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sandbox
        FILES_MATCHING PATTERN "*.1.gz")

# Shell completion, written by plinthmark itself from the commands and options it registers, where
# each shell looks under the prefix.
set(completion_dir ${PROJECT_BINARY_DIR}/completion)
set(completion_scripts)
foreach(shell_file "bash|plinthmark" "zsh|_plinthmark" "fish|plinthmark.fish")
  string(REPLACE "|" ";" shell_file "${shell_file}")
  list(GET shell_file 0 shell)
  list(GET shell_file 1 file)
  add_custom_command(
    OUTPUT ${completion_dir}/${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${completion_dir}
    COMMAND sh -c "\"$0\" completion $1 > \"$2\"" $<TARGET_FILE:plinthmark> ${shell} ${completion_dir}/${file}
    DEPENDS plinthmark
    COMMENT "Writing the completion for ${shell}"
    VERBATIM)
  list(APPEND completion_scripts ${completion_dir}/${file})
endforeach()
add_custom_target(plinthmark_completion ALL DEPENDS ${completion_scripts})
install(FILES ${completion_dir}/plinthmark DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT plinthmark)
install(FILES ${completion_dir}/plinthmark.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT plinthmark)
# zsh looks in vendor-completions under /usr, where Debian's packages put theirs, and in
# site-functions elsewhere (/usr/local); the prefix is known only when installing.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(plinthmark_zsh_folder vendor-completions)
  else()
    set(plinthmark_zsh_folder site-functions)
  endif()
]] COMPONENT plinthmark)
install(FILES ${completion_dir}/_plinthmark DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/\${plinthmark_zsh_folder}
        COMPONENT plinthmark)

# What the install rules take, built without the tests and benchmarks: make install and make package.
add_custom_target(plinthmark_installable)
add_dependencies(plinthmark_installable plinthmark plinthmark-ui plinthmark-sandbox Plinthmark plinthmark_man
                 plinthmark_completion plinthmark_desktop_files)

include(cmake/package.cmake)

# Last of all, the manifest of this install (see the top).
foreach(component plinthmark sandbox)
  install(CODE "
    set(PLINTHMARK_MANIFESTS \"${PROJECT_BINARY_DIR}/install-manifests\")
    set(plinthmark_record end)
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_record.cmake\")
    " COMPONENT ${component})
endforeach()
