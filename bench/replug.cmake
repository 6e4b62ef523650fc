# Re-plugging the emulated FT232R while connected, measured on its own (run
# through ./benchmark under umockdev-wrapper inside the private network
# namespace): the time from re-plug to the first datagram with a new frame.
add_executable(replug_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/replug_bench.cpp)
target_link_libraries(replug_bench PRIVATE dmx2kvn_core dmx2kvn_test_support ftdi_emulator)
