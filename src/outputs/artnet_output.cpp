/*
 * Sends each set of levels as one ArtDmx datagram, opening the socket when first needed.
 * sendLevels() and destination() both choose the target through destinationFor(), so the status
 * text follows the same rule as the packets.
 */
#include "artnet_output.h"

namespace {
constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;
}

ArtNetOutput::ArtNetOutput(ArtNetOutputSettings settings, std::function<bool()> dmxGone)
    : LevelOutput(0, std::move(dmxGone)),
      settings_(std::move(settings)),
      interface_(settings_.interfaceName)
{
}

std::uint32_t ArtNetOutput::destinationFor(const std::optional<std::uint32_t>& unicastTo,
                                               const std::optional<Ipv4Interface>& from)
{
    if (unicastTo) return *unicastTo;
    if (from && from->broadcast) return *from->broadcast;
    return kLimitedBroadcast;
}

std::string ArtNetOutput::destination()
{
    return dottedQuad(destinationFor(settings_.unicastTo, interface_.current())) + ":" + std::to_string(artnet::kPort);
}

bool ArtNetOutput::sendLevels(const Levels& levels)
{
    // The number advances before the checks below, so an attempt that sends nothing still uses one
    // up.
    sequence_ = artnet::nextSequence(sequence_);
    const artnet::DmxPacket packet = artnet::dmxPacket(settings_.portAddress, sequence_, levels);
    const auto& from = interface_.current();
    if (!from && interface_.named()) return false;  // waiting for the named interface
    if (!socket_.isOpen() && !socket_.open()) return false;
    // Broadcasts and a named interface go out by a given index; unicast without a named interface
    // passes 0, which names none.
    const unsigned index = from && (interface_.named() || !settings_.unicastTo) ? from->index : 0;
    const bool sent = socket_.sendTo(destinationFor(settings_.unicastTo, from), artnet::kPort, packet.data(),
                                     packet.size(), index);
    // Closing after a failed send makes the next call start with a fresh socket.
    if (!sent) socket_.close();
    return sent;
}
