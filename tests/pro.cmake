# The Pro widget protocol (driver/pro/): its message framing, and the host
# side of a widget feeding the receive queue. Qt-free, on GoogleTest.
driver_test(test_pro_messages SOURCES pro/test_pro_messages.cpp pro/pro_streams.h support/gtest_bytes.h)
# The probe waits on one thread for replies the transport thread delivers.
driver_test(test_pro_widget SOURCES pro/test_pro_widget.cpp pro/pro_streams.h support/driver_steps.h
            support/gtest_bytes.h LABELS threaded)
# A widget played through a pseudo-terminal, on threads of its own.
driver_test(test_pro_pty SOURCES pro/test_pro_pty.cpp pro/pro_streams.h support/driver_steps.h support/gtest_bytes.h
            LABELS threaded)
