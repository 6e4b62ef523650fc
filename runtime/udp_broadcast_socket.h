// A UDP/IPv4 datagram socket for broadcasting, used one datagram at a time:
// set the protocol, remote address and port, Connect (which makes a socket
// bound to 0.0.0.0 and an ephemeral port, with SO_BROADCAST when the remote
// address is a broadcast address), Send, Close. Close always releases the
// socket and resets protocol, remote address and port, so every Connect
// makes a fresh socket on a new ephemeral port.
#pragma once

#include <cstddef>
#include <string>

class UdpBroadcastSocket {
public:
    UdpBroadcastSocket() = default;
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

private:
    bool fail(int error);
    void releaseSocket();

    std::string proto_ = "tcp";
    std::string addr_;
    std::string port_;
    int fd_ = -1;
    int lastError_ = 0;
    unsigned remoteAddress_ = 0;   // network byte order
    unsigned short remotePort_ = 0;  // network byte order
};
