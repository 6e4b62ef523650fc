/*
 * Builds the packets this node sends and sorts the ones it receives, keeping no state between
 * calls. dmxPacket() and pollReply() start from a zeroed array, stamp it with putHeader() and fill
 * fields by offset, so bytes not written stay zero. For incoming data classify() comes first:
 * pollAsks() reads the flags and range without checking the ID or OpCode itself.
 */
#include "artnet_packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace artnet {

namespace {

constexpr std::uint8_t kId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
constexpr std::uint16_t kOpPoll = 0x2000;
constexpr std::uint16_t kOpPollReply = 0x2100;
constexpr std::uint16_t kOpDmx = 0x5000;
constexpr std::size_t kIdAndOpCode = 10;
constexpr std::uint8_t kPortTypeDmxInput = 0x40;  // can send onto Art-Net, DMX512
constexpr std::uint8_t kGoodInputData = 0x80;
constexpr std::uint8_t kStatus2PortAddress15 = 0x08;
constexpr std::uint8_t kStatus1Normal = 0xD0;  // indicators normal, port-address set on the node (its command line)
constexpr std::uint16_t kEstaPrototype = 0x7FF0;
constexpr std::uint16_t kOemUnknown = 0x00FF;

template <std::size_t N>
void putHeader(std::array<std::uint8_t, N>& p, std::uint16_t opCode)
{
    std::copy(std::begin(kId), std::end(kId), p.begin());
    p[8] = static_cast<std::uint8_t>(opCode & 0xFF);
    p[9] = static_cast<std::uint8_t>(opCode >> 8);
}

template <std::size_t N>
void putText(std::array<std::uint8_t, N>& p, std::size_t at, std::size_t room, std::string_view text)
{
    // Longer text is cut: a room of 18 keeps 17 bytes. The NUL is not written here but left over
    // from the zeroed array, and room must be at least 1.
    const std::size_t n = std::min(text.size(), room - 1);  // always NUL-terminated
    std::copy_n(text.begin(), n, p.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

DmxPacket dmxPacket(int portAddress, std::uint8_t sequence, const Levels& levels)
{
    DmxPacket p{};
    putHeader(p, kOpDmx);
    p[10] = 0;
    p[11] = kProtocolVersion;
    p[12] = sequence;
    p[13] = 0;
    // Port-address 0x1234 gives 0x34 here and 0x12 in the next byte, where the mask drops anything
    // above 15 bits.
    p[14] = static_cast<std::uint8_t>(portAddress & 0xFF);
    p[15] = static_cast<std::uint8_t>((portAddress >> 8) & 0x7F);
    // High byte first, unlike the OpCode: 512 is sent as 2, 0.
    p[16] = static_cast<std::uint8_t>(kSlots >> 8);
    p[17] = static_cast<std::uint8_t>(kSlots & 0xFF);
    std::copy(levels.begin(), levels.end(), p.begin() + 18);
    return p;
}

// A counter that starts at 0 yields 1 first, and 255 is followed by 1.
std::uint8_t nextSequence(std::uint8_t sequence) { return sequence == 255 ? 1 : static_cast<std::uint8_t>(sequence + 1); }

PollReply pollReply(const Node& node)
{
    PollReply p{};
    putHeader(p, kOpPollReply);
    std::copy(node.ip.begin(), node.ip.end(), p.begin() + 10);
    p[14] = static_cast<std::uint8_t>(kPort & 0xFF);
    p[15] = static_cast<std::uint8_t>(kPort >> 8);
    p[16] = 0;  // firmware version
    p[17] = 1;
    // The reply splits the port-address three ways: 0x1234 becomes 0x12 here, 3 in SubSwitch and 4
    // in SwIn[0].
    p[18] = static_cast<std::uint8_t>((node.portAddress >> 8) & 0x7F);  // NetSwitch
    p[19] = static_cast<std::uint8_t>((node.portAddress >> 4) & 0x0F);  // SubSwitch
    p[20] = static_cast<std::uint8_t>(kOemUnknown >> 8);
    p[21] = static_cast<std::uint8_t>(kOemUnknown & 0xFF);
    p[22] = 0;  // no UBEA
    p[23] = kStatus1Normal;
    p[24] = static_cast<std::uint8_t>(kEstaPrototype & 0xFF);  // ESTA code, low byte first
    p[25] = static_cast<std::uint8_t>(kEstaPrototype >> 8);
    putText(p, 26, 18, node.shortName);
    putText(p, 44, 64, node.longName);
    // Node report: "#xxxx [yyyy] text", status code 0x0001 (booted, normal).
    char report[64];
    // The remainder keeps the counter at four digits: 12345 is printed as 2345.
    std::snprintf(report, sizeof report, "#0001 [%04u] DMX input ready",
                  static_cast<unsigned>(node.pollsAnswered % 10000));
    putText(p, 108, 64, report);
    p[172] = 0;  // one port
    p[173] = 1;
    p[174] = kPortTypeDmxInput;
    p[178] = node.receivingDmx ? kGoodInputData : 0;
    p[186] = static_cast<std::uint8_t>(node.portAddress & 0x0F);  // SwIn[0]
    p[200] = 0x00;  // StNode: a DMX to/from Art-Net device
    p[211] = 1;     // bind index: the first (only) node of this device
    p[212] = kStatus2PortAddress15;
    return p;
}

Received classify(const std::uint8_t* data, std::size_t size)
{
    if (size > kLongestPacket) return Received::Oversize;
    // The size tests come before any read, so the ID and both OpCode bytes are known to be present
    // below.
    if (size < kIdAndOpCode) return Received::Short;
    if (std::memcmp(data, kId, sizeof kId) != 0) return Received::NotArtNet;
    const auto opCode = static_cast<std::uint16_t>(data[8] | (data[9] << 8));
    if (opCode != kOpPoll) return Received::Other;
    // Tested only once the OpCode says poll: a 12-byte poll is Short, while a 12-byte packet of
    // another kind is already Other.
    if (size < kShortestPoll) return Received::Short;
    const auto version = static_cast<std::uint16_t>((data[10] << 8) | data[11]);
    // Later versions pass, so only a number below 14 is turned away.
    if (version < kProtocolVersion) return Received::OldVersion;
    return Received::Poll;
}

bool pollAsks(const std::uint8_t* data, std::size_t size, int portAddress)
{
    // The size is tested first, so the range in bytes 14 to 17 is read only when it is there.
    if (size < kShortestTargetedPoll || (data[12] & kPollTargeted) == 0) return true;
    const int top = ((data[14] << 8) | data[15]) & kLastPortAddress;
    const int bottom = ((data[16] << 8) | data[17]) & kLastPortAddress;
    // Both ends count: a range of 0x10 to 0x1F includes 0x1F but not 0x20. A bottom above the top
    // matches no node.
    return bottom <= portAddress && portAddress <= top;
}

}  // namespace artnet
