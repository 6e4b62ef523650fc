# The program beside OLA's daemon on the same serial-widget stream (run
# through ./benchmark --peer inside the private network namespace): CPU,
# memory, latency and frames delivered, each against the peer's. Qt-free.
add_executable(peer_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/peer_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_process.cpp ${CMAKE_CURRENT_LIST_DIR}/program_process.h)
set_target_properties(peer_bench PROPERTIES AUTOMOC OFF)
target_link_libraries(peer_bench PRIVATE dmx2kvn_driver dmx2kvn_test_support)
target_include_directories(peer_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/tty)
# It runs the program itself.
add_dependencies(peer_bench dmx2kvn dmx2kvn-headless)
# The yardstick for idle CPU: a plain C program sending 50 datagrams a second.
add_executable(plain_sender EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/plain_sender.cpp)
set_target_properties(plain_sender PROPERTIES AUTOMOC OFF)
add_dependencies(peer_bench plain_sender)
