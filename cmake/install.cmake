# Where an installed Plinthmark puts its parts, and how they find one another from there.
#
#   bin/                          plinthmark, plinthmark-ui, plinthmark-sandbox
#   lib/plinthmark/               the host SDK, the renderer and the keyring library
#   lib/plinthmark/Plinthmark.plugin/
#   share/plinthmark/darktable/   the export storage for darktable and its installer
#   share/applications, share/metainfo, share/icons/hicolor, share/man, the shells' completion folders
#   lib/systemd/user/             the user unit plinthmark-watch@.service, the one file that names the
#                                 program by the path it was installed to (systemd wants it whole)
#
# Everything is found relative to the program ($ORIGIN), never by an absolute path, so that a tree
# unpacked or moved anywhere works as it is. The private folder is lib/plinthmark whatever the
# multiarch library folder is: the programs' run path and the host's look for the bundle name it.
include(GNUInstallDirs)

set(PLINTHMARK_INSTALL_PRIVATEDIR lib/plinthmark)
set(PLINTHMARK_INSTALL_BUNDLEDIR ${PLINTHMARK_INSTALL_PRIVATEDIR}/Plinthmark.plugin)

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
set_target_properties(plinthmark_render PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)

install(TARGETS plinthmark plinthmark-ui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plinthmark)
install(TARGETS hostsdk plinthmark_render plinthmark_keyring
        LIBRARY DESTINATION ${PLINTHMARK_INSTALL_PRIVATEDIR} COMPONENT plinthmark NAMELINK_SKIP)
install(TARGETS Plinthmark LIBRARY DESTINATION ${PLINTHMARK_INSTALL_BUNDLEDIR} COMPONENT plinthmark)
install(DIRECTORY ${PLINTHMARK_BUNDLE_DIR}/Resources DESTINATION ${PLINTHMARK_INSTALL_BUNDLEDIR}
        COMPONENT plinthmark)
install(TARGETS plinthmark-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sandbox)

install(FILES darktable/plinthmark.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/plinthmark/darktable COMPONENT plinthmark)
install(PROGRAMS scripts/install-darktable DESTINATION ${CMAKE_INSTALL_DATADIR}/plinthmark/darktable
        COMPONENT plinthmark)

install(FILES packaging/plinthmark.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT plinthmark)
install(FILES packaging/com.plinthmark.Plinthmark.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT plinthmark)
install(FILES host/page/www/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME plinthmark.svg COMPONENT plinthmark)

# The systemd user unit that runs `plinthmark watch` for a folder from login on. systemd wants the
# program's whole path, which is known only when installing (make install PREFIX=, the package's
# /usr), so the unit is written then, straight into the tree being installed: installs of one build
# to several places at once must not share a file. lib/systemd/user under any prefix, where systemd
# looks for /usr and /usr/local.
install(CODE "
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/plinthmark-watch@.service\")
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/plinthmark-watch@.service.in\" text)
  string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" text \"\${text}\")
  message(STATUS \"Installing: \${unit}\")
  get_filename_component(folder \"\${unit}\" DIRECTORY)
  file(MAKE_DIRECTORY \"\${folder}\")
  file(WRITE \"\${unit}\" \"\${text}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  " COMPONENT plinthmark)

# Manual pages, written from the programs' own --help by help2man, so that they say what the
# programs say; compressed as Debian keeps them (man reads them so under any prefix).
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(man_dir ${PROJECT_BINARY_DIR}/man)
# Dated as the release is in the changelog, so that the same sources give the same pages.
file(STRINGS packaging/changelog release_line REGEX "^ -- .*>  " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" release_date "${release_line}")
execute_process(COMMAND date -u -d "${release_date}" +%s OUTPUT_VARIABLE release_epoch
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(man_pages)
foreach(page "plinthmark|publish photos to a Plinthmark portfolio|plinthmark-sandbox"
             "plinthmark-sandbox|a local Plinthmark service for development and tests|plinthmark")
  string(REPLACE "|" ";" page "${page}")
  list(GET page 0 program)
  list(GET page 1 summary)
  list(GET page 2 see_also)
  add_custom_command(
    OUTPUT ${man_dir}/${program}.1 ${man_dir}/${program}.1.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${release_epoch}
            ${PROJECT_SOURCE_DIR}/scripts/make-man $<TARGET_FILE:${program}> ${PROJECT_VERSION} "${summary}"
            ${man_dir}/${program}.1 ${see_also}
    COMMAND ${GZIP} -9nf -k ${man_dir}/${program}.1
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/scripts/make-man ${PROJECT_SOURCE_DIR}/packaging/changelog
    COMMENT "Writing the manual page of ${program} from its --help"
    VERBATIM)
  list(APPEND man_pages ${man_dir}/${program}.1.gz)
endforeach()
add_custom_target(plinthmark_man ALL DEPENDS ${man_pages})
# plinthmark-ui is plinthmark with the page in: the same page tells of it.
file(MAKE_DIRECTORY ${man_dir})
file(CREATE_LINK plinthmark.1.gz ${man_dir}/plinthmark-ui.1.gz SYMBOLIC)
install(FILES ${man_dir}/plinthmark.1.gz ${man_dir}/plinthmark-ui.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT plinthmark)
install(FILES ${man_dir}/plinthmark-sandbox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sandbox)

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
                 plinthmark_completion)

include(cmake/package.cmake)
