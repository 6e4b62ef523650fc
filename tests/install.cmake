# `cmake --install` into a staging folder puts the program, the desktop entry
# and the udev rule in place (tests/install/check_install.cmake). It runs the
# installed program headless for a moment, so inside a private network
# namespace.
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
find_program(SYSTEMD_ANALYZE systemd-analyze)
add_test(NAME install_staging
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSTAGING=${CMAKE_CURRENT_BINARY_DIR}/install-staging
    -DDESKTOP_FILE_VALIDATE=${DESKTOP_FILE_VALIDATE}
    -DSYSTEMD_ANALYZE=${SYSTEMD_ANALYZE}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.cmake)
set_tests_properties(install_staging PROPERTIES LABELS "install;netns" TIMEOUT 120)
