# Writes TEMPLATE to OUTPUT with @VERSION@ and @DATE@ replaced by this build's version and the date of
# its commit, as cmake/write_version.cmake left them in VERSION_DIR.
file(STRINGS "${VERSION_DIR}/version.txt" VERSION LIMIT_COUNT 1)
file(STRINGS "${VERSION_DIR}/version-date.txt" DATE LIMIT_COUNT 1)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
