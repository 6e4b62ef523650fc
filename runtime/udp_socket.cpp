/*
 * Wraps one UDP/IPv4 descriptor for sending and receiving, with addresses and ports in host byte
 * order on the caller's side. open, listen and listenOn each start by dropping the previous
 * socket, so a receive filter or multicast settings must be applied again after them. When a
 * socket call fails, fail keeps its errno in lastError_.
 */
#include "udp_socket.h"

#include "datagram_out_of.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::fail()
{
    lastError_ = errno;
    return false;
}

bool UdpSocket::open()
{
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail();
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        // errno is saved before close, whose own system call could overwrite it.
        fail();
        close();
        return false;
    }
    return true;
}

bool UdpSocket::listen(std::uint16_t port)
{
    if (!open()) return false;
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    // Both reuse options have to be set before bind, which is where the kernel decides whether the
    // port may be shared.
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        fail();
        close();
        return false;
    }
    return true;
}

bool UdpSocket::listenOn(std::uint32_t address, std::uint16_t port)
{
    if (!open()) return false;
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    // IP_PKTINFO makes the kernel attach the arrival interface to each datagram, which receive
    // turns into arrivalIndex; a socket from listen does not ask for it and reports 0.
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        fail();
        close();
        return false;
    }
    return true;
}

bool UdpSocket::setReceiveFilter(const sock_filter* program, unsigned short length)
{
    // length counts filter instructions, not bytes. The cast only satisfies sock_fprog's non-const
    // pointer; the kernel copies the program.
    sock_fprog filter{length, const_cast<sock_filter*>(program)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) return fail();
    return true;
}

void UdpSocket::close()
{
    if (fd_ >= 0) ::close(fd_);
    // -1 marks that there is no socket, so a repeated close does nothing.
    fd_ = -1;
}

bool UdpSocket::setMulticast(unsigned index, int ttl)
{
    ip_mreqn request{};
    request.imr_ifindex = static_cast<int>(index);
    const int loop = 1;  // receivers on this host (a visualiser, OLA) hear it too
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
        return fail();
    return true;
}

bool UdpSocket::sendTo(std::uint32_t address, std::uint16_t port, const void* data, std::size_t length,
                       unsigned index)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    const ssize_t sent = sendDatagramOutOf(fd_, to, data, length, index);
    if (sent < 0) return fail();
    return static_cast<std::size_t>(sent) == length;
}

std::optional<UdpSocket::Datagram> UdpSocket::receive(void* buffer, std::size_t capacity, int timeoutMs)
{
    // Waits at most timeoutMs, or without limit when it is negative; a timeout gives no datagram
    // and leaves lastError_ alone. The read below still uses MSG_DONTWAIT, since the datagram poll
    // saw can be gone by then and the call must not block.
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, timeoutMs) <= 0) return std::nullopt;
    sockaddr_in from{};
    iovec into{buffer, capacity};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &into;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC: the datagram's real size, so an oversize one is told apart.
    const ssize_t size = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (size < 0) {
        fail();
        return std::nullopt;
    }
    // size can exceed capacity: a 700-byte datagram read into a 600-byte buffer reports 700 with
    // only 600 bytes stored, so the caller must compare the two before using the data.
    Datagram d{static_cast<std::size_t>(size), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.arrivalIndex = static_cast<unsigned>(info.ipi_ifindex);
        }
    return d;
}
