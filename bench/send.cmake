# The sender pacing benchmark (run through bench/send-bench.sh, which builds
# it on demand; never by ctest).
add_executable(send_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/send_bench.cpp)
target_link_libraries(send_bench PRIVATE dmx2kvn_core)
target_include_directories(send_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
