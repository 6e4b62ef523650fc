dmx_test(test_receiver SOURCES test_receiver.cpp window_fixture.h LABELS threaded NETNS)
dmx_test(test_receiver_realtime SOURCES test_receiver_realtime.cpp window_fixture.h LABELS threaded NETNS)
# The receiver's tests listen for the datagrams (bench/datagram_capture.h).
target_include_directories(test_receiver PRIVATE ${PROJECT_SOURCE_DIR}/bench)
