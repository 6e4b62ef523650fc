#include "udp_broadcast_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

UdpBroadcastSocket::~UdpBroadcastSocket() { Close(); }

bool UdpBroadcastSocket::fail(int error)
{
    lastError_ = error;
    Close();
    return false;
}

bool UdpBroadcastSocket::Connect()
{
    // A socket still open from before is released; the settings just made stay.
    releaseSocket();
    lastError_ = 0;
    if (proto_ != "udp") return fail(EPROTONOSUPPORT);

    in_addr remote{};
    if (inet_pton(AF_INET, addr_.c_str(), &remote) != 1) return fail(EINVAL);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
    if (ec != std::errc{} || end != port_.data() + port_.size() || port == 0 || port > 65535)
        return fail(EINVAL);
    remoteAddress_ = remote.s_addr;
    remotePort_ = htons(static_cast<unsigned short>(port));

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(errno);
    if (remote.s_addr == htonl(INADDR_BROADCAST)) {
        const int on = 1;
        if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail(errno);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(errno);
    return true;
}

bool UdpBroadcastSocket::Send(const void* data, std::size_t length)
{
    if (fd_ < 0) return fail(EBADF);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = remoteAddress_;
    to.sin_port = remotePort_;
    const ssize_t sent = ::sendto(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) return fail(errno);
    return static_cast<std::size_t>(sent) == length || fail(EMSGSIZE);
}

void UdpBroadcastSocket::releaseSocket()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void UdpBroadcastSocket::Close()
{
    releaseSocket();
    proto_ = "tcp";
    addr_.clear();
    port_.clear();
}
