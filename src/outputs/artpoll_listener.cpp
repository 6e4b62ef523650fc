#include "artpoll_listener.h"

#include <cstdio>
#include <cstring>

ArtPollListener::ArtPollListener(ArtPollAnswer answer, std::function<bool()> receivingDmx)
    : answer_(std::move(answer)), receivingDmx_(std::move(receivingDmx)),
      interface_(answer_.interfaceName)
{
}

artnet::PollReply ArtPollListener::replyFor(std::uint32_t self) const
{
    artnet::Node node;
    node.ip = {static_cast<std::uint8_t>(self >> 24), static_cast<std::uint8_t>(self >> 16),
               static_cast<std::uint8_t>(self >> 8), static_cast<std::uint8_t>(self)};
    node.shortName = answer_.shortName;
    node.longName = answer_.longName;
    node.portAddress = answer_.portAddress;
    node.receivingDmx = receivingDmx_ && receivingDmx_();
    node.pollsAnswered = static_cast<std::uint32_t>(pollsAnswered_.load(std::memory_order_relaxed) + 1);
    return artnet::pollReply(node);
}

bool ArtPollListener::listen()
{
    if (!socket_.listen(artnet::kPort)) {
        std::fprintf(stderr, "dmx2kvn: cannot listen for ArtPoll on port %u (%s); ArtDmx is still sent\n",
                     artnet::kPort, std::strerror(socket_.lastError()));
        return false;
    }
    listening_.store(true, std::memory_order_relaxed);
    return true;
}

void ArtPollListener::drain()
{
    if (!socket_.isOpen()) return;
    // One byte more than the longest packet: a longer datagram shows its
    // real size (MSG_TRUNC) and is counted as oversize.
    std::uint8_t buffer[artnet::kLongestPacket + 1];
    for (int i = 0; i < kMostPerPass; ++i) {
        const auto datagram = socket_.receive(buffer, sizeof buffer, 0);
        if (!datagram) return;
        handle(buffer, datagram->size, datagram->from);
    }
}

void ArtPollListener::handle(const std::uint8_t* data, std::size_t size, std::uint32_t from)
{
    if (artnet::classify(data, size) != artnet::Received::Poll) {
        ignored_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto& ours = interface_.current();
    const auto self = ours ? std::optional<std::uint32_t>(ours->address) : localAddressToward(from);
    const artnet::PollReply reply = replyFor(self.value_or(0));
    // From port 6454 itself, as Art-Net nodes answer.
    if (socket_.sendTo(from, artnet::kPort, reply.data(), reply.size()))
        pollsAnswered_.fetch_add(1, std::memory_order_relaxed);
}
