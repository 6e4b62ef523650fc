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

# check_unit_exposure(SERVICE_TEXT PROGRAM WORKDIR MAXIMUM)
# The unit's overall exposure level from `systemd-analyze security
# --offline=true` (0 is the most confined, 10 the least), as the instance
# dmx2kvn@check with ExecStart pointing at PROGRAM. Fails above MAXIMUM, or
# when systemd-analyze is missing: the score is what this check is for.
function(check_unit_exposure service program workdir maximum)
  if(NOT SYSTEMD_ANALYZE)
    message(FATAL_ERROR "systemd-analyze is missing: cannot rate the unit's confinement")
  endif()
  file(MAKE_DIRECTORY "${workdir}")
  string(REGEX REPLACE "ExecStart=[^ ]+" "ExecStart=${program}" staged "${service}")
  file(WRITE "${workdir}/dmx2kvn@check.service" "${staged}")
  execute_process(COMMAND "${SYSTEMD_ANALYZE}" security --offline=true --no-pager
                          "${workdir}/dmx2kvn@check.service"
                  RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE errors)
  string(REGEX MATCH "Overall exposure level for [^:]*: ([0-9]+\\.[0-9]+)" line "${report}")
  if(NOT line)
    message(FATAL_ERROR "systemd-analyze security (${result}) gave no exposure level:\n${report}${errors}")
  endif()
  set(level "${CMAKE_MATCH_1}")
  if(level VERSION_GREATER "${maximum}")
    message(FATAL_ERROR "the unit's exposure level is ${level}, above ${maximum}:\n${report}")
  endif()
  message(STATUS "the unit's exposure level: ${level} (at most ${maximum})")
endfunction()
