# How datagrams leave the machine: a show network of veth links without a
# gateway (scripts/netns-run --lan), the listener on its far side.
dmx_test(test_broadcast_lan SOURCES test_broadcast_lan.cpp window_fixture.h LABELS threaded NETNS
         NETNS_OPTIONS --no-broadcast-route --lan)
dmx_test(test_interface_option SOURCES test_interface_option.cpp NETNS NETNS_OPTIONS --no-broadcast-route --lan)
target_compile_definitions(test_interface_option PRIVATE DMX2KVN_PROGRAM="$<TARGET_FILE:dmx2kvn>")
add_dependencies(test_interface_option dmx2kvn)
