# verify_service_unit(SERVICE_TEXT PROGRAM MANPATH WORKDIR)
# Runs `systemd-analyze verify` (when SYSTEMD_ANALYZE is set) on the unit
# template's text as the instance dmx2kvn@check, with ExecStart pointing at
# PROGRAM (the staged or unpacked program) and MANPATH where the manual page
# its Documentation= names was put. Fails on any complaint about the unit.
function(verify_service_unit service program manpath workdir)
  if(NOT SYSTEMD_ANALYZE)
    return()
  endif()
  file(MAKE_DIRECTORY "${workdir}")
  string(REGEX REPLACE "ExecStart=[^ ]+" "ExecStart=${program}" staged "${service}")
  file(WRITE "${workdir}/dmx2kvn@check.service" "${staged}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "MANPATH=${manpath}"
                          "${SYSTEMD_ANALYZE}" verify "${workdir}/dmx2kvn@check.service"
                  RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT result EQUAL 0 OR report MATCHES "dmx2kvn@check")
    message(FATAL_ERROR "systemd-analyze verify (${result}): ${report}")
  endif()
endfunction()
