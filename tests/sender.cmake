# The broadcast sender: conversion and schedule, then real datagrams inside
# the private network namespace.
dmx_test(test_sender_units SOURCES test_sender_units.cpp)
dmx_test(test_sender SOURCES test_sender.cpp window_fixture.h LABELS threaded NETNS)
dmx_test(test_sender_route SOURCES test_sender_route.cpp window_fixture.h LABELS threaded NETNS
         NETNS_OPTIONS --no-broadcast-route)
