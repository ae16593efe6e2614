# Run at every build (cmake -P): works out the version of the sources and writes it where the
# programs, the manual pages, the metainfo and the packages take it from. Each file is rewritten only
# when its text changes, so that a new commit rebuilds one small source and relinks, nothing more.
#
# Given: SOURCE_DIR, OUTPUT_DIR, BASE_VERSION (the project's), OVERRIDE (empty: from git).
#
# A tag vX.Y.Z on the commit gives X.Y.Z. Any other commit gives the last tag's version (or the
# project's, before the first tag) followed by +git<commit date>.<commits since>.g<hash>: Debian
# orders those by date, then by count, so a newer build's package upgrades an older one.

function(plinthmark_git out)
  execute_process(COMMAND git -C "${SOURCE_DIR}" ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE failed
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(version "")
set(date "")
if(OVERRIDE)
  set(version "${OVERRIDE}")
elseif(EXISTS "${SOURCE_DIR}/.git")
  set(ENV{TZ} UTC)
  plinthmark_git(date log -1 --format=%cd --date=format-local:%Y-%m-%d)
  plinthmark_git(hash rev-parse --short=7 HEAD)
  plinthmark_git(described describe --tags --match "v[0-9]*" --long --abbrev=7)
  if(described MATCHES "^v([0-9][0-9A-Za-z.~]*)-([0-9]+)-g[0-9a-f]+$")
    set(release "${CMAKE_MATCH_1}")
    set(count "${CMAKE_MATCH_2}")
  else()
    set(release "${BASE_VERSION}")
    plinthmark_git(count rev-list --count HEAD)
  endif()
  if(hash AND count STREQUAL "0")
    set(version "${release}")
  elseif(hash AND date)
    string(REPLACE "-" "" day "${date}")
    set(version "${release}+git${day}.${count}.g${hash}")
  endif()
endif()
# A tree from git archive: the commit's date and hash were written into this file when it was made
# (export-subst), without the count, which only the history knows.
if(NOT version AND EXISTS "${SOURCE_DIR}/packaging/archive-version")
  file(STRINGS "${SOURCE_DIR}/packaging/archive-version" archived LIMIT_COUNT 1)
  if(archived MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]) ([0-9a-f]+)$")
    set(date "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}")
    set(version "${BASE_VERSION}+git${CMAKE_MATCH_1}${CMAKE_MATCH_2}${CMAKE_MATCH_3}.0.g${CMAKE_MATCH_4}")
  endif()
endif()
if(NOT version)
  set(version "${BASE_VERSION}")
endif()
if(NOT version MATCHES "^[0-9][0-9A-Za-z.+~]*$")
  message(FATAL_ERROR "'${version}' is no version a package can carry: digits first, then letters, digits, . + ~")
endif()
if(NOT date)
  # Dated as the sources are when nothing says otherwise, so that the same sources give the same files.
  file(TIMESTAMP "${SOURCE_DIR}/CMakeLists.txt" date "%Y-%m-%d" UTC)
endif()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
function(plinthmark_write file text)
  set(path "${OUTPUT_DIR}/${file}")
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
plinthmark_write(version.txt "${version}\n")
plinthmark_write(version-date.txt "${date}\n")
plinthmark_write(version.cpp "// Written by cmake/write_version.cmake at build time.
#include \"common/version.h\"

namespace common {
const char* version() { return \"${version}\"; }
}  // namespace common
")
