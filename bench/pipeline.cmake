# The whole-pipeline benchmark driver (run through ./bench). Not part of the
# default build: ./bench builds it on demand.
add_executable(pipeline_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp)
target_link_libraries(pipeline_bench PRIVATE dmx2kvn_core dmx2kvn_test_support)
target_include_directories(pipeline_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
