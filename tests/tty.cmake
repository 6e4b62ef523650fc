# Kernel serial ports (driver/tty/): the PARMRK stream parser, the line
# settings on a pseudo-terminal, the sysfs listing on a fake tree, and tty:PATH
# opened end to end over a pseudo-terminal.
driver_test(test_marked_stream SOURCES tty/test_marked_stream.cpp support/gtest_bytes.h)
