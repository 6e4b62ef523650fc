# cmake -DCPACK=<cpack> -DBUILD_DIR=<build tree> -DSTAGING=<empty folder> -DVERSION=<x.y>
#       -DDPKG_DEB=<tool> -DLINTIAN=<tool> -DMANDOC=<tool> -DDESKTOP_FILE_VALIDATE=<tool>
#       -DSYSTEMD_ANALYZE=<tool> -DUNSHARE=<tool>
#       -P check_package.cmake
# Builds the Debian package from the build tree into STAGING, unpacks it there
# and checks what a user would get from `apt install ./dmx2kvn_*.deb`.
foreach(tool IN ITEMS DPKG_DEB LINTIAN MANDOC DESKTOP_FILE_VALIDATE SYSTEMD_ANALYZE UNSHARE)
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
  usr/${LIBDIR}/dmx2kvn/dmx2kvn-web.so
  usr/lib/modules-load.d/dmx2kvn.conf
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
foreach(library IN ITEMS libqt6core6 libqt6widgets6 libftdi1 libusb-1.0 libpcap0.8 libmicrohttpd12)
  string(FIND "${depends}" "${library}" at)
  if(at LESS 0)
    message(FATAL_ERROR "Depends lacks ${library}:${depends}")
  endif()
endforeach()

# The maintainer scripts: present and executable, POSIX sh with set -e.
set(control "${STAGING}/control")
execute_process(COMMAND "${DPKG_DEB}" -e "${deb}" "${control}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -e failed (${result})")
endif()
foreach(script IN ITEMS postinst prerm postrm)
  if(NOT EXISTS "${control}/${script}")
    message(FATAL_ERROR "the package has no ${script}")
  endif()
  file(READ "${control}/${script}" text)
  if(NOT text MATCHES "^#!/bin/sh\n" OR NOT text MATCHES "\nset -e\n")
    message(FATAL_ERROR "${script} is not a POSIX sh script with set -e:\n${text}")
  endif()
  execute_process(COMMAND sh -n "${control}/${script}" RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${script} does not parse: ${errors}")
  endif()
endforeach()
execute_process(COMMAND stat -c "%n %a" postinst prerm postrm WORKING_DIRECTORY "${control}" OUTPUT_VARIABLE modes)
if(NOT modes STREQUAL "postinst 755\nprerm 755\npostrm 755\n")
  message(FATAL_ERROR "the maintainer scripts should be mode 755:\n${modes}")
endif()

# What they do, with stand-ins first in PATH for udevadm, systemctl and
# deb-systemd-invoke that write down how they were called and fail (a
# failing call never fails the script). Each runs in a mount namespace of
# its own with an empty /run: systemd "runs" there when /run/systemd/system
# exists, and udev never does. Each case runs twice (the scripts may be run
# again after an interrupted dpkg run) and must call the same again.
# Installing starts no bridge; an upgrade reloads the units and restarts the
# running bridges; removal stops them before the files go, and reloads after.
set(stub "${STAGING}/stub-bin")
set(calls "${STAGING}/calls")
foreach(tool IN ITEMS udevadm systemctl deb-systemd-invoke)
  file(WRITE "${stub}/${tool}" "#!/bin/sh\necho \"${tool} $*\" >>\"${calls}\"\nexit 1\n")
  file(CHMOD "${stub}/${tool}" PERMISSIONS OWNER_READ OWNER_EXECUTE)
endforeach()
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(unshare_args --mount)
if(NOT uid EQUAL 0)
  list(APPEND unshare_args --map-root-user)
endif()
set(reload "systemctl --system daemon-reload")
set(cases
  "postinst configure||${reload}"
  "postinst configure 1.0||${reload}|deb-systemd-invoke try-restart dmx2kvn@*.service"
  "prerm upgrade 1.2||"
  "prerm remove||deb-systemd-invoke stop dmx2kvn@*.service"
  "prerm deconfigure||"
  "postrm upgrade 1.2||"
  "postrm remove||${reload}"
  "postrm purge||${reload}")
foreach(systemd IN ITEMS running absent)
  foreach(case IN LISTS cases)
    string(FIND "${case}" "||" split)
    string(SUBSTRING "${case}" 0 ${split} call)
    math(EXPR split "${split} + 2")
    string(SUBSTRING "${case}" ${split} -1 expected)
    separate_arguments(call UNIX_COMMAND "${call}")
    list(POP_FRONT call script)
    if(systemd STREQUAL "absent")
      set(expected "")
    endif()
    string(REPLACE "|" "\n" expected "${expected}")
    if(expected)
      set(expected "${expected}\n${expected}\n")
    endif()
    set(prepare "mount -t tmpfs tmpfs /run")
    if(systemd STREQUAL "running")
      string(APPEND prepare " && mkdir -p /run/systemd/system")
    endif()
    file(REMOVE "${calls}")
    foreach(round 1 2)
      execute_process(COMMAND "${UNSHARE}" ${unshare_args} sh -c "${prepare} && exec \"$@\"" sh
                              env "PATH=${stub}:/usr/sbin:/usr/bin:/sbin:/bin" "${control}/${script}" ${call}
                      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "${script} ${call} (systemd ${systemd}) failed (${result}): ${output}")
      endif()
    endforeach()
    set(made "")
    if(EXISTS "${calls}")
      file(READ "${calls}" made)
    endif()
    if(NOT made STREQUAL expected)
      message(FATAL_ERROR "${script} ${call} with systemd ${systemd} called:\n${made}\nexpected:\n${expected}")
    endif()
  endforeach()
endforeach()
# Where udev runs (its control socket exists), installing and removing
# reload its rules, and a failing udevadm fails neither.
foreach(call IN ITEMS "postinst;configure" "postrm;remove")
  list(GET call 0 script)
  list(GET call 1 action)
  file(REMOVE "${calls}")
  execute_process(COMMAND "${UNSHARE}" ${unshare_args} sh -c
                          "mount -t tmpfs tmpfs /run && mkdir /run/udev && python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"/run/udev/control\")' && exec \"$@\"" sh
                          env "PATH=${stub}:/usr/sbin:/usr/bin:/sbin:/bin" "${control}/${script}" ${action}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(made "")
  if(EXISTS "${calls}")
    file(READ "${calls}" made)
  endif()
  if(NOT result EQUAL 0 OR NOT made STREQUAL "udevadm control --reload\n")
    message(FATAL_ERROR "${script} ${action} where udev runs (${result}) called:\n${made}${output}")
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
check_unit_exposure("${service}" "${root}/usr/bin/dmx2kvn" "${STAGING}/unit-exposure" 2.5)

# lintian: no errors, and none of its hardening tags (the programs are built
# with Debian's hardening flags); everything down to its pedantic and
# informational tags is printed (ctest -V shows them).
execute_process(COMMAND "${LINTIAN}" --fail-on error --pedantic --display-info "${deb}"
                RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE lintian_stderr)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lintian (${result}):\n${report}${lintian_stderr}")
endif()
if(report MATCHES "hardening-")
  message(FATAL_ERROR "lintian finds the programs built without hardening flags:\n${report}")
endif()
message(STATUS "packaged and checked: ${deb}\n${depends}\nlintian:\n${report}")
