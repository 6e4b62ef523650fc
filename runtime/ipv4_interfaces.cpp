/*
 * Lists the IPv4 addresses of the interfaces that are up, picks one of them, asks the kernel which
 * source address a route would use, and converts addresses to and from text. The lookup by name
 * filters a fresh listing at each call, so nothing is cached in between. Socket structures hold
 * network byte order and are converted right where they are read or filled.
 */
#include "ipv4_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace {

std::uint32_t addressOf(const sockaddr* a) { return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr); }

}  // namespace

std::vector<Ipv4Interface> ipv4Interfaces()
{
    std::vector<Ipv4Interface> all;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return all;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // ifa_addr is null for an interface without an address, so that test has to come before
        // the family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
        Ipv4Interface i;
        i.name = a->ifa_name;
        i.index = ::if_nametoindex(a->ifa_name);
        i.address = addressOf(a->ifa_addr);
        i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        // ifa_broadaddr shares its storage with the peer address of a point-to-point link, so the
        // flag has to say that it is a broadcast address.
        if ((a->ifa_flags & IFF_BROADCAST) != 0 && a->ifa_broadaddr && a->ifa_broadaddr->sa_family == AF_INET &&
            addressOf(a->ifa_broadaddr) != 0)
            i.broadcast = addressOf(a->ifa_broadaddr);
        all.push_back(i);
    }
    ::freeifaddrs(list);
    return all;
}

std::optional<Ipv4Interface> findIpv4Interface(const std::optional<std::string>& name)
{
    for (Ipv4Interface& i : ipv4Interfaces())
        if (name ? *name == i.name : !i.loopback) return std::move(i);
    return std::nullopt;
}

std::optional<std::uint32_t> localAddressToward(std::uint32_t remote)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(remote);
    to.sin_port = htons(9);
    std::optional<std::uint32_t> local;
    sockaddr_in self{};
    socklen_t size = sizeof self;
    // Connecting a datagram socket sends nothing; it only picks the route.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size) == 0)
        local = ntohl(self.sin_addr.s_addr);
    ::close(fd);
    return local;
}

std::string dottedQuad(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::uint32_t> parseDottedQuad(const std::string& text)
{
    in_addr a{};
    if (text.empty() || text.size() > 15 || ::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}
