# Kernel serial ports (driver/tty/): the PARMRK stream parser, the line
# settings on a pseudo-terminal, the sysfs listing on a fake tree, and tty:PATH
# opened end to end over a pseudo-terminal.
driver_test(test_marked_stream SOURCES tty/test_marked_stream.cpp support/gtest_bytes.h)
# Pseudo-terminals, pipes and a fake sysfs tree; reader threads against the
# receiver's calls, so also under ThreadSanitizer.
driver_test(test_tty_port SOURCES tty/test_tty_port.cpp tty/pty_pro_widget.h tty/other_process.h support/gtest_bytes.h LABELS threaded)
target_include_directories(test_tty_port PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tty)
# The real program, headless, with a pseudo-terminal Pro widget chosen by
# path: the datagrams carry its slots. In the private network namespace.
dmx_test(test_tty_headless SOURCES tty/test_tty_headless.cpp tty/pty_pro_widget.h NETNS)
target_include_directories(test_tty_headless PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tty)
target_compile_definitions(test_tty_headless PRIVATE DMX2KVN_PROGRAM="$<TARGET_FILE:dmx2kvn>")
add_dependencies(test_tty_headless dmx2kvn)
# UUCP lock files: the parser of their bytes on hostile contents, what a take
# makes of each, in a lock directory of the test's own, and two takers of one
# stale lock: every order of their steps, and two forked processes racing.
driver_test(test_uucp_lock SOURCES tty/test_uucp_lock.cpp tty/other_process.h)
target_include_directories(test_uucp_lock PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tty)
