#include "udp_broadcast_socket.h"

#include "datagram_out_of.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

// How old the interface list may get before it is read again: often enough
// to pick up a cable plugged in during a show, rarely enough to cost nothing.
constexpr auto kInterfaceListLifetime = std::chrono::seconds(1);

struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    bool takesBroadcasts = false;  // up, not loopback, broadcast-capable, with an IPv4 address
};

NetworkInterface& entryFor(std::vector<NetworkInterface>& interfaces, const char* name)
{
    for (auto& i : interfaces)
        if (i.name == name) return i;
    return interfaces.emplace_back(NetworkInterface{name});
}

std::vector<NetworkInterface> readInterfaces()
{
    std::vector<NetworkInterface> interfaces;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return interfaces;
    constexpr unsigned kWanted = IFF_UP | IFF_BROADCAST;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        NetworkInterface& entry = entryFor(interfaces, a->ifa_name);
        if (a->ifa_addr->sa_family == AF_PACKET)
            entry.index = static_cast<unsigned>(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)->sll_ifindex);
        if (a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & (kWanted | IFF_LOOPBACK)) == kWanted)
            entry.takesBroadcasts = true;
    }
    ::freeifaddrs(list);
    // Addresses with a label ("eth0:1") come under the label's name.
    for (auto& i : interfaces)
        if (i.index == 0) i.index = ::if_nametoindex(i.name.c_str());
    return interfaces;
}

}  // namespace

// Where one socket's datagrams leave: the pinned interface, the interface
// list as last read, and whether a failure is being reported.
class UdpBroadcastSocket::SendingPolicy {
public:
    bool pin(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        readAt_.reset();  // look at the interfaces as they are now
        const auto& list = interfaces();
        pinned_ = name;  // pinned even when missing: waited for
        return std::any_of(list.begin(), list.end(), [&](const auto& i) { return i.name == name; });
    }

    void unpin()
    {
        std::lock_guard lock(mutex_);
        pinned_.reset();
    }

    // Nothing while datagrams follow the routes; otherwise the pinned
    // interface's index as last read, 0 while there is no such interface.
    std::optional<unsigned> pinnedIndex()
    {
        std::lock_guard lock(mutex_);
        if (!pinned_) return std::nullopt;
        for (const auto& i : interfaces())
            if (i.name == *pinned_) return i.index;
        return 0u;
    }

    // Each interface that takes broadcasts, once (labels share an index).
    std::vector<unsigned> broadcastInterfaces()
    {
        std::lock_guard lock(mutex_);
        std::vector<unsigned> indexes;
        for (const auto& i : interfaces())
            if (i.takesBroadcasts && i.index != 0 && std::find(indexes.begin(), indexes.end(), i.index) == indexes.end())
                indexes.push_back(i.index);
        return indexes;
    }

    // Whether there is anything to report: a failure, or the first success
    // after one. Every datagram asks, so it takes no lock.
    bool changes(int error) const { return (error != 0) != failingNow_.load(std::memory_order_relaxed); }

    // One line when sending starts failing and one when it works again.
    void report(int error, const std::string& destination, bool limitedBroadcast)
    {
        std::lock_guard lock(mutex_);
        if ((error != 0) == failing_) return;
        failing_ = error != 0;
        failingNow_.store(failing_, std::memory_order_relaxed);
        const std::string where = destination + (pinned_ ? " out of " + *pinned_ : "");
        if (!failing_) {
            std::fprintf(stderr, "dmx2kvn: sending datagrams to %s again\n", where.c_str());
            return;
        }
        if (error == ENODEV && pinned_) {
            std::fprintf(stderr,
                         "dmx2kvn: waiting for network interface %s: dropping the datagrams to %s until it comes\n",
                         pinned_->c_str(), destination.c_str());
            return;
        }
        std::string why = std::error_code(error, std::generic_category()).message();
        if (error == ENETUNREACH && limitedBroadcast && !pinned_)
            why += " (no route for it, and no interface is up with an IPv4 address)";
        std::fprintf(stderr, "dmx2kvn: cannot send datagrams to %s: %s; dropping them until sending works again\n",
                     where.c_str(), why.c_str());
    }

private:
    // The caller holds mutex_.
    const std::vector<NetworkInterface>& interfaces()
    {
        const auto now = Clock::now();
        if (!readAt_ || now - *readAt_ >= kInterfaceListLifetime) {
            interfaces_ = readInterfaces();
            readAt_ = now;
        }
        return interfaces_;
    }

    std::mutex mutex_;
    std::optional<std::string> pinned_;
    std::vector<NetworkInterface> interfaces_;
    std::optional<Clock::time_point> readAt_;
    bool failing_ = false;
    std::atomic<bool> failingNow_{false};  // failing_, for changes()
};

UdpBroadcastSocket::UdpBroadcastSocket() : policy_(std::make_unique<SendingPolicy>()) {}

UdpBroadcastSocket::~UdpBroadcastSocket() { Close(); }

bool UdpBroadcastSocket::sendOnlyThrough(const std::string& interfaceName) { return policy_->pin(interfaceName); }

void UdpBroadcastSocket::sendThroughRoutes() { policy_->unpin(); }

bool UdpBroadcastSocket::fail(int error)
{
    lastError_ = error;
    Close();
    return false;
}

// A failure of the system to make or send the datagram, as opposed to a
// wrong setting: it goes into the failure report.
bool UdpBroadcastSocket::failToSend(int error)
{
    reportOutcome(error);
    return fail(error);
}

void UdpBroadcastSocket::reportOutcome(int error) const
{
    if (!policy_->changes(error)) return;
    policy_->report(error, addr_ + ":" + port_, remoteAddress_ == htonl(INADDR_BROADCAST));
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
    if (fd_ < 0) return failToSend(errno);
    if (remote.s_addr == htonl(INADDR_BROADCAST)) {
        const int on = 1;
        if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return failToSend(errno);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return failToSend(errno);
    return true;
}

bool UdpBroadcastSocket::Send(const void* data, std::size_t length)
{
    if (fd_ < 0) return fail(EBADF);
    const int error = transmit(data, length);
    if (error != 0) return failToSend(error);
    reportOutcome(0);
    return true;
}

// 0 when the datagram left, otherwise why not (an errno).
int UdpBroadcastSocket::transmit(const void* data, std::size_t length)
{
    if (const auto pinned = policy_->pinnedIndex()) return *pinned != 0 ? sendOutOf(*pinned, data, length) : ENODEV;
    const int error = sendRouted(data, length);
    // No route for the limited broadcast: a lighting network without a
    // gateway. Its interfaces still take the datagram, one by one.
    if (error != ENETUNREACH || remoteAddress_ != htonl(INADDR_BROADCAST)) return error;
    return sendOutOfEach(policy_->broadcastInterfaces(), data, length);
}

namespace {

int sentResult(ssize_t sent, std::size_t length)
{
    if (sent < 0) return errno;
    return static_cast<std::size_t>(sent) == length ? 0 : EMSGSIZE;
}

}  // namespace

int UdpBroadcastSocket::sendRouted(const void* data, std::size_t length)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = remoteAddress_;
    to.sin_port = remotePort_;
    return sentResult(::sendto(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                               sizeof to),
                      length);
}

// IP_PKTINFO with the interface's index sends a limited broadcast out of
// that interface whatever the routing table says, without privileges.
int UdpBroadcastSocket::sendOutOf(unsigned interfaceIndex, const void* data, std::size_t length)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = remoteAddress_;
    to.sin_port = remotePort_;
    return sentResult(sendDatagramOutOf(fd_, to, data, length, interfaceIndex), length);
}

// Sent when it left by at least one interface.
int UdpBroadcastSocket::sendOutOfEach(const std::vector<unsigned>& interfaceIndexes, const void* data,
                                      std::size_t length)
{
    int error = ENETUNREACH;  // when there is no interface to send by
    bool sentOnce = false;
    for (const unsigned index : interfaceIndexes) {
        const int result = sendOutOf(index, data, length);
        if (result == 0)
            sentOnce = true;
        else
            error = result;
    }
    return sentOnce ? 0 : error;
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
