# Runs the race canary (tsan_canary.cpp) under ThreadSanitizer with the
# project's suppression file and passes only when both of its races are
# reported: a suppression file that hides races of our own code called from
# Qt fails here.
#   cmake -DCANARY=<program> -DSUPPRESSIONS=<file> -P check_canary.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env
    "TSAN_OPTIONS=halt_on_error=0:exitcode=66:suppressions=${SUPPRESSIONS}"
    ${CANARY}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
# One list item per report (reports are separated by lines of '=').
string(REPLACE ";" "," reports "${output}")
string(REPLACE "==================" ";" reports "${reports}")
foreach(racer writtenByQThread writtenByQueuedCall)  # the racy variables
  set(found FALSE)
  foreach(report IN LISTS reports)
    if(report MATCHES "WARNING: ThreadSanitizer: data race" AND report MATCHES "${racer}")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "ThreadSanitizer did not report the race on ${racer} "
                        "(exit status ${result}); is a suppression hiding it?\n${output}")
  endif()
endforeach()
if(NOT result EQUAL 66)
  message(FATAL_ERROR "the canary ended with status ${result}, not ThreadSanitizer's 66\n${output}")
endif()
message(STATUS "ThreadSanitizer reported both canary races")
