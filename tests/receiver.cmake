dmx_test(test_receiver SOURCES test_receiver.cpp window_fixture.h LABELS threaded NETNS)
dmx_test(test_receiver_realtime SOURCES test_receiver_realtime.cpp window_fixture.h LABELS threaded NETNS)
