# Writes the package's changelog: packaging/changelog, with an entry for this build on top when its
# version is not the one the file begins with (a commit between releases), dated as its commit.
#   cmake -DSOURCE=packaging/changelog -DVERSION_DIR=... -DOUTPUT=changelog -P cmake/changelog.cmake
file(STRINGS "${VERSION_DIR}/version.txt" version LIMIT_COUNT 1)
file(STRINGS "${VERSION_DIR}/version-date.txt" date LIMIT_COUNT 1)
file(READ "${SOURCE}" text)
if(NOT text MATCHES "^plinthmark \\(([^)]+)\\)")
  message(FATAL_ERROR "${SOURCE} does not begin with an entry of plinthmark")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL version)
  execute_process(COMMAND date -u -R -d "${date}" OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(text "plinthmark (${version}) unstable; urgency=medium

  * Built from the sources of ${date}, after ${CMAKE_MATCH_1}.

 -- Plinthmark developers <developers@plinthmark.com>  ${when}

${text}")
endif()
file(WRITE "${OUTPUT}" "${text}")
