# Captures measured on their own (run through ./benchmark): replay at @fast
# of a 10-minute full-rate capture, replay at the recorded timing, the CPU
# --record adds, the size of a 1-minute capture.
add_executable(capture_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
target_link_libraries(capture_bench PRIVATE dmx2kvn_driver dmx2kvn_test_support PkgConfig::PCAP)
