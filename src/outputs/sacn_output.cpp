#include "sacn_output.h"

#include "ipv4_interfaces.h"

SacnOutput::SacnOutput(SacnOutputSettings settings, std::function<bool()> dmxGone)
    : LevelOutput(2, std::move(dmxGone)),
      settings_(std::move(settings)),
      interface_(settings_.interfaceName)
{
}

std::string SacnOutput::destination() const
{
    const std::uint32_t to = settings_.unicastTo.value_or(sacn::multicastGroup(settings_.universe));
    return dottedQuad(to) + ":" + std::to_string(sacn::kPort);
}

bool SacnOutput::sendLevels(const Levels& levels) { return send(levels, false); }

void SacnOutput::endStream(const Levels& levels)
{
    for (int i = 0; i < kTerminationPackets; ++i) counted(send(levels, true));
    discoveredAt_.reset();
}

void SacnOutput::whileStreaming(Clock::time_point now)
{
    if (discoveredAt_ && now - *discoveredAt_ < sacn::kDiscoveryInterval && now >= *discoveredAt_) return;
    discoveredAt_ = now;
    const auto packet = sacn::discoveryPacket(settings_.cid, settings_.sourceName, {settings_.universe});
    const std::uint32_t to = settings_.unicastTo.value_or(sacn::multicastGroup(sacn::kDiscoveryUniverse));
    if (sendTo(to, packet.data(), packet.size())) discoverySent_.fetch_add(1, std::memory_order_relaxed);
}

bool SacnOutput::send(const Levels& levels, bool terminated)
{
    const sacn::Source source{settings_.cid, settings_.sourceName, settings_.priority, settings_.universe};
    // Every packet takes the next number, sent or not: a receiver
    // then sees a gap, as for a packet lost on the way.
    const sacn::Packet packet = sacn::dataPacket(source, sequence_++, levels, terminated);

    const std::uint32_t to = settings_.unicastTo.value_or(sacn::multicastGroup(settings_.universe));
    return sendTo(to, packet.data(), packet.size());
}

bool SacnOutput::sendTo(std::uint32_t to, const std::uint8_t* data, std::size_t size)
{
    const auto& from = interface_.current();
    if (!from && interface_.named()) return false;  // waiting for the named interface
    const unsigned index = from ? from->index : 0;
    if (!socket_.isOpen() && !socket_.open()) return false;
    if (index != multicastIndex_) {
        if (!socket_.setMulticast(index, kMulticastTtl)) return false;
        multicastIndex_ = index;
    }
    // Multicast leaves by the interface; unicast too when one is named,
    // else it follows the routes.
    const bool byRoutes = settings_.unicastTo && !interface_.named();
    const bool sent = socket_.sendTo(to, sacn::kPort, data, size, byRoutes ? 0 : index);
    if (!sent) {
        socket_.close();  // a fresh socket at the next packet
        multicastIndex_ = ~0u;
    }
    return sent;
}
