dmx_test(test_thread SOURCES test_thread.cpp LABELS threaded)
