/*
 * Answers ArtPolls that arrive on broadcast addresses, one socket per address. listen() must
 * succeed first, since drain() does nothing until then. Each drain() refreshes the sockets through
 * listenWhereWanted() when due, then passes every datagram it reads to handle(), which applies
 * judge(), then the reply budget, and then sends. The counters and the listening flag are relaxed
 * atomics because they are independent values that order no other data.
 */
#include "artpoll_listener.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ipv4_interfaces.h"

namespace {

// What the kernel lets through to the listener: a datagram of 14 to 1472
// bytes that starts with the ID and the ArtPoll OpCode. For a UDP socket
// the filter sees the UDP header (8 bytes) first. Everything else is
// dropped before it is queued.
constexpr std::uint32_t kUdpHeader = 8;
// Jump offsets count from the next instruction, and every failed test lands on the final drop: the
// 8 in the first test leads from instruction 2 to 10, counting from 0. Adding or removing a line
// means recounting them. The length includes the UDP header, so 22 to 1480 bytes pass. Loads are
// big-endian, which is why the OpCode bytes 00 20 are compared with 0x0020.
const sock_filter kPollsOnly[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kUdpHeader + artnet::kShortestPoll, 0, 8),
    BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kUdpHeader + artnet::kLongestPacket, 7, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kUdpHeader),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x4172742D, 0, 5),  // "Art-"
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kUdpHeader + 4),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x4E657400, 0, 3),  // "Net\0"
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kUdpHeader + 8),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0020, 0, 1),  // OpCode 0x2000, low byte first
    BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),               // keep it whole
    BPF_STMT(BPF_RET | BPF_K, 0),                        // drop it
};

constexpr auto kLookAgain = std::chrono::seconds(1);

}  // namespace

ArtPollListener::Verdict ArtPollListener::judge(const std::uint8_t* data, std::size_t size, unsigned arrivalIndex,
                                                std::optional<unsigned> link, int portAddress)
{
    // Must come first: it establishes the length and OpCode that pollAsks() relies on.
    if (artnet::classify(data, size) != artnet::Received::Poll) return Verdict::NotAPoll;
    // Without a link every arrival is accepted. With link 3, a poll from interface 2 is refused;
    // link 0 refuses all of them.
    if (link && (*link == 0 || arrivalIndex != *link)) return Verdict::OtherLink;
    if (!artnet::pollAsks(data, size, portAddress)) return Verdict::NotAsked;
    return Verdict::Answer;
}

ArtPollListener::ArtPollListener(ArtPollAnswer answer, std::function<bool()> receivingDmx)
    : answer_(std::move(answer)), receivingDmx_(std::move(receivingDmx)),
      interface_(answer_.interfaceName)
{
}

artnet::PollReply ArtPollListener::replyFor(std::uint32_t self) const
{
    artnet::Node node;
    // The address is a number in host order, taken apart from the top: 0x0A0B0C0D becomes 10, 11,
    // 12, 13.
    node.ip = {static_cast<std::uint8_t>(self >> 24), static_cast<std::uint8_t>(self >> 16),
               static_cast<std::uint8_t>(self >> 8), static_cast<std::uint8_t>(self)};
    node.shortName = answer_.shortName;
    node.longName = answer_.longName;
    node.portAddress = answer_.portAddress;
    node.receivingDmx = receivingDmx_ && receivingDmx_();
    // Counts the reply being built, which handle() adds to the total only after sending, so the
    // first reply says 1.
    node.pollsAnswered = static_cast<std::uint32_t>(pollsAnswered_.load(std::memory_order_relaxed) + 1);
    return artnet::pollReply(node);
}

bool ArtPollListener::open(std::uint32_t address)
{
    auto socket = std::make_unique<UdpSocket>();
    // Both steps must succeed; otherwise the socket is destroyed on return and never joins ears_.
    const bool ok = socket->listenOn(address, artnet::kPort) &&
                    socket->setReceiveFilter(kPollsOnly, static_cast<unsigned short>(std::size(kPollsOnly)));
    if (!ok) {
        // A refused address is tried again at each look, but insert() reports it as new only once.
        // A later success erases it, so a new failure would be printed again.
        if (refused_.insert(address).second)
            std::fprintf(stderr, "dmx2kvn: cannot listen for ArtPoll on %s:%u (%s); ArtDmx is still sent\n",
                         dottedQuad(address).c_str(), artnet::kPort, std::strerror(socket->lastError()));
        return false;
    }
    refused_.erase(address);
    ears_.push_back(Ear{address, std::move(socket)});
    return true;
}

void ArtPollListener::listenWhereWanted(Clock::time_point now)
{
    // Looks at most once a second. A time earlier than the last look does not count as recent, so
    // it triggers a new look.
    if (lookedAt_ && now - *lookedAt_ < kLookAgain && now >= *lookedAt_) return;
    lookedAt_ = now;
    // The limited broadcast is in every wanted set, so its socket is never removed below. Being a
    // set, it also merges interfaces that share a broadcast address into one socket.
    std::set<std::uint32_t> wanted{kLimitedBroadcast};
    if (interface_.named()) {
        if (const auto& ours = interface_.current(); ours && ours->broadcast) wanted.insert(*ours->broadcast);
    } else {
        for (const Ipv4Interface& i : ipv4Interfaces())
            if (i.broadcast) wanted.insert(*i.broadcast);
    }
    // Sockets for addresses no longer wanted are closed first; those still wanted stay open with
    // whatever they have queued.
    std::erase_if(ears_, [&](const Ear& e) { return !wanted.contains(e.address); });
    for (const std::uint32_t address : wanted)
        if (std::none_of(ears_.begin(), ears_.end(), [&](const Ear& e) { return e.address == address; }))
            open(address);
}

bool ArtPollListener::listen()
{
    listenWhereWanted(Clock::now());
    // Only the limited broadcast decides success; a subnet address that cannot be bound does not
    // make listen() fail.
    const bool limited =
        std::any_of(ears_.begin(), ears_.end(), [](const Ear& e) { return e.address == kLimitedBroadcast; });
    listening_.store(limited, std::memory_order_relaxed);
    return limited;
}

std::vector<std::uint32_t> ArtPollListener::listenedOn() const
{
    std::vector<std::uint32_t> all;
    for (const Ear& e : ears_) all.push_back(e.address);
    return all;
}

void ArtPollListener::drain(Clock::time_point now)
{
    if (!listening_.load(std::memory_order_relaxed)) return;
    listenWhereWanted(now);
    // One byte more than the longest packet: a longer datagram shows its
    // real size (MSG_TRUNC) and is counted as oversize.
    std::uint8_t buffer[artnet::kLongestPacket + 1];
    // The limit is shared by all sockets: if the first uses 60 of the 64, the others get 4 between
    // them. What is left waits in its queue for the next pass.
    int left = kMostPerPass;
    for (Ear& ear : ears_)
        while (left > 0) {
            const auto datagram = ear.socket->receive(buffer, sizeof buffer, 0);
            if (!datagram) break;
            --left;
            handle(*ear.socket, buffer, *datagram, now);
        }
}

void ArtPollListener::handle(UdpSocket& socket, const std::uint8_t* data, const UdpSocket::Datagram& datagram,
                             Clock::time_point now)
{
    const auto& ours = interface_.current();
    // A named interface that is absent becomes index 0, not none, so polls are refused instead of
    // accepted from any link.
    const std::optional<unsigned> link =
        interface_.named() ? std::optional<unsigned>(ours ? ours->index : 0) : std::nullopt;
    // Still needed behind the kernel filter, which does not look at the version, the arrival link
    // or the target range.
    if (judge(data, datagram.size, datagram.arrivalIndex, link, answer_.portAddress) != Verdict::Answer) {
        ignored_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Asked only after the verdict, so polls meant for others do not use up replies.
    if (!budget_.take(now)) {
        pollsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Without an interface of our own to name, the reply gives the local address that leads to the
    // poller, or 0 when there is none.
    const auto self = ours ? std::optional<std::uint32_t>(ours->address) : localAddressToward(datagram.from);
    const artnet::PollReply reply = replyFor(self.value_or(0));
    // From port 6454 itself, as Art-Net nodes answer, back out of the link
    // the poll came in by. A socket bound to a broadcast address sends from
    // the interface's own address.
    if (socket.sendTo(datagram.from, artnet::kPort, reply.data(), reply.size(), datagram.arrivalIndex))
        pollsAnswered_.fetch_add(1, std::memory_order_relaxed);
}
