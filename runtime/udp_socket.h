// A plain UDP/IPv4 socket for the lighting-network outputs (sACN, Art-Net):
// sends to a given address and port, optionally out of one interface
// (IP_PKTINFO, and IP_MULTICAST_IF for multicast), and receives with a
// time-out. Unlike UdpBroadcastSocket (the KVN datagram's), it keeps no
// process-wide policy: its owner says where each datagram goes.
//
// Addresses are IPv4 in host byte order.
//
// Thread safety: one thread at a time per socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <linux/filter.h>

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A socket on an ephemeral port that may send broadcasts. False with
    // lastError() on failure.
    bool open();
    // A socket bound to 0.0.0.0:`port` that receives broadcasts too, shared
    // (SO_REUSEADDR, SO_REUSEPORT) with other programs on this host that
    // listen on the same port the same way.
    bool listen(std::uint16_t port);
    // A socket bound to `address`:`port`, shared (SO_REUSEADDR) with other
    // programs bound to the same port, that tells each datagram's arrival
    // interface (IP_PKTINFO). Bound to a broadcast address, it receives only
    // what is broadcast to that address, never a datagram sent to one of
    // this host's own addresses, which stays with whoever else listens.
    bool listenOn(std::uint32_t address, std::uint16_t port);
    // A classic BPF program the kernel runs on each datagram before it is
    // queued (SO_ATTACH_FILTER); offsets count from the UDP header.
    bool setReceiveFilter(const sock_filter* program, unsigned short length);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int lastError() const { return lastError_; }

    // Multicast leaves by interface `index` (0: by the routes), `ttl` hops.
    bool setMulticast(unsigned index, int ttl);

    // One datagram, out of interface `index` when not 0. False with
    // lastError() when the network refused it.
    bool sendTo(std::uint32_t address, std::uint16_t port, const void* data, std::size_t length, unsigned index = 0);

    struct Datagram {
        std::size_t size = 0;  // its whole size, even when more than was kept
        std::uint32_t from = 0;
        std::uint16_t fromPort = 0;
        unsigned arrivalIndex = 0;  // the interface it came in by (listenOn sockets), else 0
    };
    // Waits at most `timeoutMs` for a datagram and keeps up to `capacity`
    // bytes of it. None after the time-out or an error.
    std::optional<Datagram> receive(void* buffer, std::size_t capacity, int timeoutMs);

private:
    bool fail();

    int fd_ = -1;
    int lastError_ = 0;
};
