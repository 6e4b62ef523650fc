# The whole-pipeline benchmark driver (run through ./benchmark). Not part of
# the default build: ./benchmark builds it on demand. One file per mode:
# the measured run, the UI cost per frame, the headless cost, the outputs,
# the web view's cost and delay, the report; the targets in
# targets.h.
add_executable(pipeline_bench EXCLUDE_FROM_ALL
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.h
  ${CMAKE_CURRENT_LIST_DIR}/measured_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui_cost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headless_cost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outputs_cost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_cost.cpp ${CMAKE_CURRENT_LIST_DIR}/web_latency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp ${CMAKE_CURRENT_LIST_DIR}/report_table.h
  ${CMAKE_CURRENT_LIST_DIR}/web_report.cpp ${CMAKE_CURRENT_LIST_DIR}/targets.h
  ${CMAKE_CURRENT_LIST_DIR}/measurement.cpp ${CMAKE_CURRENT_LIST_DIR}/measurement.h
  ${CMAKE_CURRENT_LIST_DIR}/program_process.cpp ${CMAKE_CURRENT_LIST_DIR}/program_process.h)
target_link_libraries(pipeline_bench PRIVATE dmx2kvn_core dmx2kvn_web dmx2kvn_test_support)
# tests/web: the raw HTTP client and the chromium driver the web rows share
# with the web view's tests.
target_include_directories(pipeline_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests/web)
# The headless rows measure the program itself.
add_dependencies(pipeline_bench dmx2kvn)
