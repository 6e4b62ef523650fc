# The lighting-network outputs beside the KVN datagram (sACN, Art-Net):
# their packets byte for byte and the parser of what arrives on port 6454.
dmx_test(test_output_packets SOURCES test_output_packets.cpp)
# From the network, on lo inside the private namespace: headless mode's run
# over a stepped virtual line, the ArtPoll listener, the end of a stream.
dmx_test(test_outputs_network SOURCES test_outputs_network.cpp headless_fixture.h window_fixture.h LABELS threaded NETNS)
# The source identity kept in the state folder (sACN's CID).
dmx_test(test_stable_uuid SOURCES test_stable_uuid.cpp)
# Wireshark's dissectors (tshark, from Debian) read what the real program
# sends: captured on lo inside the private namespace.
dmx_test(test_outputs_tshark SOURCES test_outputs_tshark.cpp NETNS)
target_compile_definitions(test_outputs_tshark PRIVATE DMX2KVN_HEADLESS="$<TARGET_FILE:dmx2kvn-headless>")
add_dependencies(test_outputs_tshark dmx2kvn-headless)
# OLA's daemon (from Debian) reads both outputs back on the show side of the
# private show network (netns-run --lan), run as its own user.
add_test(NAME test_outputs_ola
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run --lan
                 ${CMAKE_CURRENT_SOURCE_DIR}/outputs/ola_reads_outputs.sh $<TARGET_FILE:dmx2kvn-headless>)
set_tests_properties(test_outputs_ola PROPERTIES LABELS netns TIMEOUT 120 ENVIRONMENT "${SANITIZER_TEST_ENVIRONMENT}")
# The window program with an output on: from Connect to Disconnect.
dmx_test(test_outputs_window SOURCES test_outputs_window.cpp window_fixture.h LABELS threaded NETNS)
# Port 6454 shared on one machine: OLA's daemon listens for Art-Net beside
# headless mode with --artnet (started after it) and gets every ArtDmx a
# third program sends to this machine's own address; the bridge still
# answers a broadcast poll.
add_test(NAME test_outputs_ola_shared_port
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run --lan
                 ${CMAKE_CURRENT_SOURCE_DIR}/outputs/ola_shares_port.sh $<TARGET_FILE:dmx2kvn-headless>)
set_tests_properties(test_outputs_ola_shared_port PROPERTIES LABELS netns TIMEOUT 120
                     ENVIRONMENT "${SANITIZER_TEST_ENVIRONMENT}")
