# The broadcast sender: conversion and schedule, then real datagrams inside
# the private network namespace.
dmx_test(sender_units_test SOURCES sender_units_test.cpp)
dmx_test(sender_test SOURCES sender_test.cpp sender_fixture.h LABELS threaded NETNS)
dmx_test(sender_route_test SOURCES sender_route_test.cpp sender_fixture.h LABELS threaded NETNS
         NETNS_OPTIONS --no-broadcast-route)
