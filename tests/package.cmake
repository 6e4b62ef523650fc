# The .deb built from this tree (cpack -G DEB into a staging folder), unpacked
# and checked: its files, its control fields and scripts, the desktop entry,
# the manual page, the unit and how confined it is, the maintainer scripts,
# and lintian (tests/install/check_package.cmake).
# Only in the plain build: a sanitizer build is not what gets packaged.
if(NOT DMX2KVN_SANITIZE)
  find_program(DPKG_DEB dpkg-deb)
  find_program(LINTIAN lintian)
  find_program(MANDOC mandoc)
  find_program(UNSHARE unshare)
  add_test(NAME package_deb
    COMMAND ${CMAKE_COMMAND}
      -DCPACK=${CMAKE_CPACK_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DSTAGING=${CMAKE_CURRENT_BINARY_DIR}/package-staging
      -DVERSION=${PROJECT_VERSION}
      -DDPKG_DEB=${DPKG_DEB}
      -DLINTIAN=${LINTIAN}
      -DMANDOC=${MANDOC}
      -DDESKTOP_FILE_VALIDATE=${DESKTOP_FILE_VALIDATE}
      -DSYSTEMD_ANALYZE=${SYSTEMD_ANALYZE}
      -DUNSHARE=${UNSHARE}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_package.cmake)
  # lintian alone takes 10 to 30 seconds.
  set_tests_properties(package_deb PROPERTIES LABELS "package" TIMEOUT 300)
  # cpack installs the tree as `cmake --install` does: one at a time.
  set_tests_properties(package_deb install_staging PROPERTIES RESOURCE_LOCK build_tree_install)
endif()
