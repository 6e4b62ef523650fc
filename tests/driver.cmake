# The driver layer, its receive queue and the virtual DMX interface. All of
# them run threads against each other, so all also run under ThreadSanitizer.
driver_test(test_driver_handles SOURCES test_driver_handles.cpp support/driver_steps.h LABELS threaded)
driver_test(test_frame_queue SOURCES test_frame_queue.cpp support/driver_steps.h support/gtest_bytes.h LABELS threaded)
driver_test(test_virtual_dmx SOURCES test_virtual_dmx.cpp support/driver_steps.h support/gtest_bytes.h LABELS threaded)
dmx_test(test_interface_selector SOURCES test_interface_selector.cpp)
# Who else has a device node open: a fake /proc tree, the real one with
# another process holding a pseudo-terminal, and hostile comm bytes.
driver_test(test_device_holders SOURCES test_device_holders.cpp tty/other_process.h)
# What a user who may not open a device is told.
driver_test(test_access_advice SOURCES test_access_advice.cpp)
target_include_directories(test_device_holders PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
