# The lighting-network outputs beside the KVN datagram (sACN, Art-Net):
# their packets byte for byte and the parser of what arrives on port 6454.
dmx_test(test_output_packets SOURCES test_output_packets.cpp)
