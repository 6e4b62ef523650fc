// libFuzzer target: what arrives on port 6454, through the one parser of
// it (artnet::classify), then, for a poll, the reply it gets. The input is
// one datagram; its first byte, when the input is long enough, stretches
// it past the longest packet kept, as a datagram cut by the receive buffer
// would report its real size. Whatever the bytes, the answer agrees with
// them: a poll has the ID, the OpCode, a whole fixed part and version 14
// or later, and anything past the longest packet is oversize. A poll asks
// every node unless it is targeted and whole enough to carry its range; a
// targeted one asks a port-address only inside its range, and at most the
// whole range of port-addresses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "artnet_packet.h"

namespace {

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "art-net receive: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> datagram(data, data + size);
    if (size > 1 && data[0] == 0xFF) datagram.resize(artnet::kLongestPacket + size);  // zeros after
    const artnet::Received kind = artnet::classify(datagram.data(), datagram.size());
    const bool oversize = datagram.size() > artnet::kLongestPacket;
    if (oversize != (kind == artnet::Received::Oversize)) fault("oversize not told apart");
    if (kind != artnet::Received::Poll) return 0;
    if (datagram.size() < artnet::kShortestPoll) fault("short poll taken");
    if (std::memcmp(datagram.data(), "Art-Net", 8) != 0) fault("poll without the ID");
    if (datagram[8] != 0x00 || datagram[9] != 0x20) fault("poll with another OpCode");
    if ((datagram[10] << 8 | datagram[11]) < artnet::kProtocolVersion) fault("poll of an old version");

    const int ours = (datagram[12] << 8 | datagram[13]) & artnet::kLastPortAddress;
    const bool targeted = datagram.size() >= artnet::kShortestTargetedPoll && (datagram[12] & artnet::kPollTargeted);
    if (!targeted) {
        if (!artnet::pollAsks(datagram.data(), datagram.size(), ours)) fault("untargeted poll not answered");
    } else {
        const int top = (datagram[14] << 8 | datagram[15]) & artnet::kLastPortAddress;
        const int bottom = (datagram[16] << 8 | datagram[17]) & artnet::kLastPortAddress;
        for (const int p : {ours, bottom, top, bottom - 1, top + 1, 0, artnet::kLastPortAddress})
            if (p >= 0 && p <= artnet::kLastPortAddress &&
                artnet::pollAsks(datagram.data(), datagram.size(), p) != (bottom <= p && p <= top))
                fault("targeted poll answered outside its range, or not inside it");
    }

    artnet::Node node;
    node.shortName = "dmx2kvn";
    node.longName = "fuzz";
    node.portAddress = datagram[12] << 8 | datagram[13];
    node.portAddress &= artnet::kLastPortAddress;
    const artnet::PollReply reply = artnet::pollReply(node);
    if (artnet::classify(reply.data(), reply.size()) != artnet::Received::Other) fault("our reply read as a poll");
    return 0;
}
