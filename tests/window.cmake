dmx_test(test_window SOURCES test_window.cpp window_fixture.h LABELS threaded NETNS)
dmx_test(test_string_grid SOURCES test_string_grid.cpp)
