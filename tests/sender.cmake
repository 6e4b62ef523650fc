# The broadcast sender: conversion and schedule, then real datagrams inside
# the private network namespace.
dmx_test(test_sender_units SOURCES test_sender_units.cpp)
dmx_test(test_sender SOURCES test_sender.cpp window_fixture.h LABELS threaded NETNS)
dmx_test(test_sender_route SOURCES test_sender_route.cpp window_fixture.h LABELS threaded NETNS
         NETNS_OPTIONS --no-broadcast-route)
# Send-on-frame mode: every frame read leaves at once, in order, none mixed;
# the last levels repeated on a silent line. Stepped virtual line.
dmx_test(test_send_on_frame SOURCES test_send_on_frame.cpp window_fixture.h LABELS threaded NETNS)
