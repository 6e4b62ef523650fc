# The race canary: only meaningful under ThreadSanitizer, so it exists only
# in the TSan build (labelled threaded, which that run selects).
if(DMX2KVN_SANITIZE STREQUAL "thread")
  add_executable(tsan_canary tsan/tsan_canary.cpp)
  target_link_libraries(tsan_canary PRIVATE Qt6::Core)
  add_test(NAME tsan_canary
    COMMAND ${CMAKE_COMMAND} -DCANARY=$<TARGET_FILE:tsan_canary>
      -DSUPPRESSIONS=${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp
      -P ${CMAKE_CURRENT_SOURCE_DIR}/tsan/check_canary.cmake)
  set_tests_properties(tsan_canary PROPERTIES LABELS "threaded" TIMEOUT 120)
endif()
