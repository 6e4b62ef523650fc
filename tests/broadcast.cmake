# How datagrams leave the machine: a show network of veth links without a
# gateway (scripts/netns-run --lan), the listener on its far side.
dmx_test(broadcast_lan_test SOURCES broadcast_lan_test.cpp sender_fixture.h LABELS threaded NETNS
         NETNS_OPTIONS --no-broadcast-route --lan)
dmx_test(interface_option_test SOURCES interface_option_test.cpp NETNS)
target_compile_definitions(interface_option_test PRIVATE DMX2KVN_PROGRAM="$<TARGET_FILE:dmx2kvn>")
add_dependencies(interface_option_test dmx2kvn)
