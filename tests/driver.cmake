# The driver layer, its receive queue and the virtual DMX interface. All of
# them run threads against each other, so all also run under ThreadSanitizer.
dmx_test(test_driver_handles SOURCES test_driver_handles.cpp driver_test_support.h LABELS threaded)
dmx_test(test_frame_queue SOURCES test_frame_queue.cpp driver_test_support.h LABELS threaded)
dmx_test(test_virtual_dmx SOURCES test_virtual_dmx.cpp driver_test_support.h LABELS threaded)
dmx_test(test_interface_selector SOURCES test_interface_selector.cpp)
