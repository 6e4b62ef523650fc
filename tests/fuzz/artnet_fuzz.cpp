// libFuzzer target: what arrives on port 6454, through the one parser of
// it (artnet::classify), then, for a poll, the reply it gets. The input is
// one datagram; its first byte, when the input is long enough, stretches
// it past the longest packet kept, as a datagram cut by the receive buffer
// would report its real size. Whatever the bytes, the answer agrees with
// them: a poll has the ID, the OpCode, a whole fixed part and version 14
// or later, and anything past the longest packet is oversize.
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

    artnet::Node node;
    node.shortName = "dmx2kvn";
    node.longName = "fuzz";
    node.portAddress = datagram[12] << 8 | datagram[13];
    node.portAddress &= artnet::kLastPortAddress;
    const artnet::PollReply reply = artnet::pollReply(node);
    if (artnet::classify(reply.data(), reply.size()) != artnet::Received::Other) fault("our reply read as a poll");
    return 0;
}
