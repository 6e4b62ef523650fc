# One connection as a whole: two bridges in one process, each on its own
# virtual line, universe, link of the veth show network (scripts/netns-run
# --lan) and outputs.
dmx_test(test_two_bridges SOURCES test_two_bridges.cpp LABELS threaded NETNS NETNS_OPTIONS --lan)
