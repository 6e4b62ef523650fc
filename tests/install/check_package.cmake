# cmake -DCPACK=<cpack> -DBUILD_DIR=<build tree> -DSTAGING=<empty folder> -DVERSION=<x.y>
#       -DDPKG_DEB=<tool> -DLINTIAN=<tool> -DMANDOC=<tool> -DDESKTOP_FILE_VALIDATE=<tool>
#       [-DSYSTEMD_ANALYZE=<tool>]
#       -P check_package.cmake
# Builds the Debian package from the build tree into STAGING, unpacks it there
# and checks what a user would get from `apt install ./dmx2kvn_*.deb`.
foreach(tool IN ITEMS DPKG_DEB LINTIAN MANDOC DESKTOP_FILE_VALIDATE)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} is missing: run scripts/deps.sh")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGING}")
execute_process(COMMAND "${CPACK}" -G DEB -B "${STAGING}" --config "${BUILD_DIR}/CPackConfig.cmake"
                WORKING_DIRECTORY "${BUILD_DIR}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${result}):\n${output}")
endif()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(deb "${STAGING}/dmx2kvn_${VERSION}_${arch}.deb")
if(NOT EXISTS "${deb}")
  file(GLOB made "${STAGING}/*.deb")
  message(FATAL_ERROR "expected ${deb}, cpack made: ${made}")
endif()

# What the package holds: exactly these files, under /usr.
include(${CMAKE_CURRENT_LIST_DIR}/verify_unit.cmake)
set(root "${STAGING}/root")
execute_process(COMMAND "${DPKG_DEB}" -x "${deb}" "${root}" RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x: ${errors}")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT files)
set(expected
  usr/bin/dmx2kvn
  usr/lib/systemd/system/dmx2kvn@.service
  usr/lib/udev/rules.d/70-dmx2kvn-ftdi.rules
  usr/libexec/dmx2kvn/dmx2kvn-headless
  usr/share/applications/dmx2kvn.desktop
  usr/share/dmx2kvn/bridge.conf.example
  usr/share/doc/dmx2kvn/README.md
  usr/share/doc/dmx2kvn/changelog.gz
  usr/share/doc/dmx2kvn/copyright
  usr/share/icons/hicolor/scalable/apps/dmx2kvn.svg
  usr/share/man/man1/dmx2kvn.1.gz)
if(NOT files STREQUAL expected)
  string(REPLACE ";" "\n  " files "${files}")
  string(REPLACE ";" "\n  " expected "${expected}")
  message(FATAL_ERROR "the package holds:\n  ${files}\nexpected:\n  ${expected}")
endif()

# The control fields; the libraries come from dpkg-shlibdeps.
execute_process(COMMAND "${DPKG_DEB}" -I "${deb}" OUTPUT_VARIABLE info RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -I failed (${result})")
endif()
foreach(field IN ITEMS "Package: dmx2kvn\n" "Version: ${VERSION}\n" "Architecture: ${arch}\n"
                       "Section: " "Priority: optional\n" "Maintainer: " "Description: ")
  string(FIND "${info}" " ${field}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the control file lacks '${field}':\n${info}")
  endif()
endforeach()
string(REGEX MATCH "\n Depends: [^\n]*" depends "${info}")
foreach(library IN ITEMS libqt6core6 libqt6widgets6 libftdi1 libusb-1.0)
  string(FIND "${depends}" "${library}" at)
  if(at LESS 0)
    message(FATAL_ERROR "Depends lacks ${library}:${depends}")
  endif()
endforeach()

# The maintainer scripts reload udev's rules, start no service, and never
# fail the install: here udevadm is a stand-in that fails (if udev runs on
# this machine, the script calls it; if not, it must skip it).
set(control "${STAGING}/control")
execute_process(COMMAND "${DPKG_DEB}" -e "${deb}" "${control}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -e failed (${result})")
endif()
set(stub "${STAGING}/stub-bin")
file(WRITE "${stub}/udevadm" "#!/bin/sh\nexit 1\n")
file(CHMOD "${stub}/udevadm" PERMISSIONS OWNER_READ OWNER_EXECUTE)
foreach(script IN ITEMS postinst postrm)
  file(READ "${control}/${script}" text)
  if(NOT text MATCHES "udevadm control --reload" OR text MATCHES "systemctl|deb-systemd|invoke-rc.d")
    message(FATAL_ERROR "${script} should reload udev's rules and start nothing:\n${text}")
  endif()
endforeach()
foreach(call IN ITEMS "postinst;configure" "postrm;remove")
  list(GET call 0 script)
  list(GET call 1 action)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${stub}:/usr/bin:/bin" "${control}/${script}" ${action}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${script} ${action} failed (${result}) when udevadm fails: ${output}")
  endif()
endforeach()

# The unpacked program runs (it is stripped, so this shows the strip left it
# whole).
execute_process(COMMAND "${root}/usr/bin/dmx2kvn" --help RESULT_VARIABLE result OUTPUT_VARIABLE usage ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT usage MATCHES "usage: dmx2kvn")
  message(FATAL_ERROR "the packaged program does not run (${result}): ${usage}${errors}")
endif()
execute_process(COMMAND "${root}/usr/libexec/dmx2kvn/dmx2kvn-headless" --help RESULT_VARIABLE result
                OUTPUT_VARIABLE usage ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT usage MATCHES "usage: dmx2kvn")
  message(FATAL_ERROR "the packaged headless program does not run (${result}): ${usage}${errors}")
endif()

# The menu entry and its icon.
set(desktop "${root}/usr/share/applications/dmx2kvn.desktop")
file(STRINGS "${desktop}" icon REGEX "^Icon=")
if(NOT icon STREQUAL "Icon=dmx2kvn")
  message(FATAL_ERROR "the desktop entry should name the icon dmx2kvn, not '${icon}'")
endif()
execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${desktop}" RESULT_VARIABLE result
                OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT result EQUAL 0 OR report)
  message(FATAL_ERROR "desktop-file-validate: ${report}")
endif()

# The manual page: mandoc reads it gzipped; warnings and worse fail (a
# reference to a page missing on this machine is only a style note).
execute_process(COMMAND "${MANDOC}" -T lint -W warning "${root}/usr/share/man/man1/dmx2kvn.1.gz"
                RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "mandoc -T lint (${result}):\n${report}")
endif()

# The unit starts the program where the package puts it.
set(unit "${root}/usr/lib/systemd/system/dmx2kvn@.service")
file(READ "${unit}" service)
if(NOT service MATCHES "\nExecStart=/usr/bin/dmx2kvn ")
  message(FATAL_ERROR "the unit does not start /usr/bin/dmx2kvn:\n${service}")
endif()
verify_service_unit("${service}" "${root}/usr/bin/dmx2kvn" "${root}/usr/share/man" "${STAGING}/unit-check")

# lintian: no errors. Its warnings are printed (ctest -V shows them).
execute_process(COMMAND "${LINTIAN}" --fail-on error "${deb}"
                RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE lintian_stderr)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lintian (${result}):\n${report}${lintian_stderr}")
endif()
message(STATUS "packaged and checked: ${deb}\n${depends}\nlintian:\n${report}")
