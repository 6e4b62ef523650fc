# cmake -DBUILD_DIR=<build tree> -DSOURCE_DIR=<source tree> -DSTAGING=<empty folder> -DLIBDIR=<lib folder under the prefix>
#       [-DDESKTOP_FILE_VALIDATE=<tool>] [-DSYSTEMD_ANALYZE=<tool>]
#       -P check_install.cmake
# Installs the build tree into STAGING and checks what landed there.
include(${CMAKE_CURRENT_LIST_DIR}/verify_unit.cmake)

file(REMOVE_RECURSE "${STAGING}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGING}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}\n${errors}")
endif()

set(program "${STAGING}/bin/dmx2kvn")
set(headless "${STAGING}/libexec/dmx2kvn/dmx2kvn-headless")
set(desktop "${STAGING}/share/applications/dmx2kvn.desktop")
set(rule "${STAGING}/lib/udev/rules.d/70-dmx2kvn-ftdi.rules")
set(unit "${STAGING}/lib/systemd/system/dmx2kvn@.service")
set(example "${STAGING}/share/dmx2kvn/bridge.conf.example")
set(icon "${STAGING}/share/icons/hicolor/scalable/apps/dmx2kvn.svg")
set(manual "${STAGING}/share/man/man1/dmx2kvn.1.gz")
set(web_module "${STAGING}/${LIBDIR}/dmx2kvn/dmx2kvn-web.so")
foreach(path IN ITEMS "${program}" "${headless}" "${desktop}" "${rule}" "${unit}" "${example}" "${icon}" "${manual}"
                      "${web_module}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}\n${output}")
  endif()
endforeach()

# The program runs from its new place (--help needs no display).
execute_process(COMMAND "${program}" --help RESULT_VARIABLE result OUTPUT_VARIABLE usage ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT usage MATCHES "usage: dmx2kvn")
  message(FATAL_ERROR "the installed program does not run (${result}): ${usage}${errors}")
endif()

# Headless, the installed program becomes the installed headless program
# (the same process, without the window's libraries).
execute_process(COMMAND sh -c "\"$0\" --headless --simulate=1 2>/dev/null & pid=$!; sleep 2; cat /proc/$pid/comm; kill $pid; wait $pid"
                        "${program}"
                OUTPUT_VARIABLE running OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT running STREQUAL "dmx2kvn-headles")
  message(FATAL_ERROR "the installed program ran headless mode as '${running}', not as ${headless}")
endif()

# The libraries only some options need are loaded only with them: the web
# view's module (from the install) for --web, libpcap for a capture. A
# bridge without them never maps libmicrohttpd or libpcap.
set(capture "${SOURCE_DIR}/tests/captures/raw-line-noise.pcap")
foreach(options IN ITEMS "--simulate=1" "--simulate=1 --web 8095" "--device replay:${capture}@loop")
  execute_process(COMMAND sh -c "\"$0\" --headless $1 2>\"$2\" & pid=$!; sleep 2; cat /proc/$pid/maps; kill $pid; wait $pid"
                          "${program}" "${options}" "${STAGING}/options.stderr"
                  OUTPUT_VARIABLE maps)
  file(READ "${STAGING}/options.stderr" said)
  string(FIND "${maps}" "libmicrohttpd" microhttpd)
  string(FIND "${maps}" "${web_module}" module)
  string(FIND "${maps}" "libpcap" pcap)
  set(web OFF)
  set(replay OFF)
  if(options MATCHES "--web")
    set(web ON)
  endif()
  if(options MATCHES "replay:")
    set(replay ON)
  endif()
  if(web AND (module LESS 0 OR NOT said MATCHES "web view on http://127.0.0.1:8095/"))
    message(FATAL_ERROR "with ${options} the installed program did not load ${web_module}:\n${said}")
  endif()
  if(NOT web AND (microhttpd GREATER_EQUAL 0 OR module GREATER_EQUAL 0))
    message(FATAL_ERROR "with ${options} the installed program mapped the web view's libraries")
  endif()
  if(replay AND (pcap LESS 0 OR NOT said MATCHES "receiving from"))
    message(FATAL_ERROR "with ${options} the installed program did not replay the capture:\n${said}")
  endif()
  if(NOT replay AND pcap GREATER_EQUAL 0)
    message(FATAL_ERROR "with ${options} the installed program mapped libpcap")
  endif()
endforeach()

# The desktop entry starts it.
file(READ "${desktop}" entry)
foreach(line IN ITEMS "[Desktop Entry]" "Type=Application" "Exec=dmx2kvn" "Name=")
  string(FIND "${entry}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the desktop entry lacks '${line}':\n${entry}")
  endif()
endforeach()
if(DESKTOP_FILE_VALIDATE)
  execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${desktop}" RESULT_VARIABLE result
                  OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "desktop-file-validate: ${report}")
  endif()
endif()

# The rule gives the seat's user the FTDI chips, before 73-seat-late.rules.
file(STRINGS "${rule}" rules REGEX "^[^#].*")
list(LENGTH rules count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one rule in ${rule}, found ${count}")
endif()
foreach(part IN ITEMS [[SUBSYSTEM=="usb"]] [[ATTR{idVendor}=="0403"]] [[TAG+="uaccess"]] "6001" "6010" "6011" "6014" "6015")
  string(FIND "${rules}" "${part}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the udev rule lacks ${part}: ${rules}")
  endif()
endforeach()
# The service runs headless mode unprivileged, restarts it when it fails,
# and takes its options from the instance's settings file.
file(READ "${unit}" service)
foreach(line IN ITEMS "ExecStart=" " --headless $DMX2KVN_OPTIONS" "EnvironmentFile=/etc/dmx2kvn/%i.conf"
                      "Restart=on-failure" "DynamicUser=yes" "SupplementaryGroups=plugdev" "WantedBy=multi-user.target")
  string(FIND "${service}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the service lacks '${line}':\n${service}")
  endif()
endforeach()
verify_service_unit("${service}" "${program}" "${STAGING}/share/man" "${STAGING}/unit-check")
message(STATUS "installed and checked: ${program}, ${desktop}, ${rule}, ${unit}")
