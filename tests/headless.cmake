# The command line, and headless mode: the status line, the real program
# against the virtual interface inside the private network namespace.
dmx_test(test_command_line SOURCES test_command_line.cpp)
dmx_test(test_headless_status SOURCES test_headless_status.cpp LABELS threaded NETNS)
dmx_test(test_headless SOURCES test_headless.cpp NETNS)
target_compile_definitions(test_headless PRIVATE DMX2KVN_PROGRAM="$<TARGET_FILE:dmx2kvn>")
add_dependencies(test_headless dmx2kvn)
dmx_test(test_device_choice SOURCES test_device_choice.cpp)
