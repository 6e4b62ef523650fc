// A UDP/IPv4 datagram socket for broadcasting: set the protocol, remote
// address and port, Connect (which makes a socket bound to 0.0.0.0 and an
// ephemeral port, with SO_BROADCAST when the remote address is a broadcast
// address), then Send as many datagrams as wanted through it, and Close.
// A Send that fails closes the socket (isOpen() is false after), so its
// user makes a new one with the next Connect. Close always releases the
// socket and resets protocol, remote address and port, so every Connect
// makes a fresh socket on a new ephemeral port.
//
// Where a datagram leaves the machine is the socket's own choice (a bridge's
// --interface), kept across Close and Connect:
// - By default it follows the kernel's routes. A lighting network without a
//   gateway has no route for the limited broadcast 255.255.255.255, so when
//   the kernel finds none, the datagram goes out of every interface that is
//   up, not loopback, broadcast-capable and has an IPv4 address, one send
//   per interface (IP_PKTINFO names it; no privilege needed). The interface
//   list is read again at most once a second, so a link that comes up later
//   is used.
// - Pinned to one interface (sendOnlyThrough), every datagram goes out of
//   that interface alone, whatever the routes; while it is down or missing
//   (at start too), datagrams are dropped.
// A failure to send is reported on stderr once when it starts and once when
// sending works again, never per datagram.
//
// Thread safety: one socket object is used by one thread at a time (the
// sender calls Connect, Send and Close under its own mutex). sendOnlyThrough
// and sendThroughRoutes, and the choice behind them (the pinned interface,
// the interface list, the failure report), are safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class UdpBroadcastSocket {
public:
    UdpBroadcastSocket();
    ~UdpBroadcastSocket();
    UdpBroadcastSocket(const UdpBroadcastSocket&) = delete;
    UdpBroadcastSocket& operator=(const UdpBroadcastSocket&) = delete;

    void setProto(const std::string& proto) { proto_ = proto; }
    void setAddr(const std::string& addr) { addr_ = addr; }
    void setPort(const std::string& port) { port_ = port; }

    // Each returns false on failure; lastError() then says why (an errno).
    bool Connect();
    bool Send(const void* data, std::size_t length);
    void Close();

    int lastError() const { return lastError_; }
    bool isOpen() const { return fd_ >= 0; }

    // From now on, this socket's datagrams leave only by the named
    // interface. False when no interface has that name now: it is waited
    // for, the datagrams dropped meanwhile ("waiting for network interface
    // NAME", said once, then "sending ... again" when it comes).
    bool sendOnlyThrough(const std::string& interfaceName);
    // Back to following the routes, with the fallback described above.
    void sendThroughRoutes();

private:
    class SendingPolicy;

    bool fail(int error);
    bool failToSend(int error);
    void releaseSocket();
    int transmit(const void* data, std::size_t length);
    int sendRouted(const void* data, std::size_t length);
    int sendOutOf(unsigned interfaceIndex, const void* data, std::size_t length);
    int sendOutOfEach(const std::vector<unsigned>& interfaceIndexes, const void* data, std::size_t length);
    void reportOutcome(int error) const;

    std::string proto_ = "tcp";
    std::string addr_;
    std::string port_;
    int fd_ = -1;
    int lastError_ = 0;
    unsigned remoteAddress_ = 0;   // network byte order
    unsigned short remotePort_ = 0;  // network byte order
    std::unique_ptr<SendingPolicy> policy_;
};
