// One UDP datagram sent out of a chosen network interface.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

// Sends `length` bytes on the UDP socket `fd` to `to`, without blocking and
// without SIGPIPE. With an interface index (not 0) the datagram leaves
// through that interface whatever the routing table says, with its own
// address as the source (IP_PKTINFO, no privileges needed); with 0, where
// the routes send it. Returns what sendmsg returns (errno set on -1).
ssize_t sendDatagramOutOf(int fd, const sockaddr_in& to, const void* data, std::size_t length,
                          unsigned interfaceIndex);
