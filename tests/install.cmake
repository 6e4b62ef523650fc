# `cmake --install` into a staging folder puts the program, the desktop entry
# and the udev rule in place (tests/install/check_install.cmake). It runs the
# installed program headless for a moment, so inside a private network
# namespace.
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
find_program(SYSTEMD_ANALYZE systemd-analyze)
add_test(NAME install_staging
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DSTAGING=${CMAKE_CURRENT_BINARY_DIR}/install-staging
    -DDESKTOP_FILE_VALIDATE=${DESKTOP_FILE_VALIDATE}
    -DSYSTEMD_ANALYZE=${SYSTEMD_ANALYZE}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.cmake)
set_tests_properties(install_staging PROPERTIES LABELS "install;netns" TIMEOUT 120)

# What headless mode does as the service runs it, against the unit's
# restrictions: every system call in its SystemCallFilter=, its socket
# families, no writable and executable memory, no namespaces
# (tests/install/unit_syscalls.sh). On the virtual line, which broadcasts:
# inside a private network namespace. Under strace, so not in a sanitizer
# build; as root only (it runs the program as nobody), else skipped.
if(NOT DMX2KVN_SANITIZE)
  add_test(NAME unit_syscalls
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run ${CMAKE_CURRENT_SOURCE_DIR}/install/unit_syscalls.sh
      $<TARGET_FILE:dmx2kvn> ${PROJECT_SOURCE_DIR}/install/dmx2kvn@.service.in
      ${CMAKE_CURRENT_BINARY_DIR}/unit-syscalls)
  set_tests_properties(unit_syscalls PROPERTIES LABELS "install;netns" TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
