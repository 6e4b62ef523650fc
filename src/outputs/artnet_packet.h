// Art-Net 4 packets: the ArtDmx this node sends, the ArtPollReply it
// answers a poll with, and the one parser of what arrives on port 6454.
//
// Every packet starts with the ID "Art-Net\0" and a 16-bit OpCode, low byte
// first. Other numbers are big-endian unless said.
//
// ArtDmx (OpCode 0x5000), 18 + 512 bytes:
//     8  OpCode 0x00 0x50     10  protocol version 0, 14
//    12  sequence 1..255 (0 would turn reordering off)
//    13  physical input port 0
//    14  SubUni: the port-address's low 8 bits (sub-net, universe)
//    15  Net: its high 7 bits
//    16  data length 512     18  the levels (start code 0 is implied)
//
// ArtPoll (OpCode 0x2000): protocol version at 10, flags at 12, diagnostics
// priority at 13; Art-Net 4 may add target port-addresses, ESTA and OEM
// codes after them (and later versions more), so a longer poll is a poll.
// Flags bit 5 asks for the targeted mode: only nodes with a port-address
// from the bottom (16, 17) to the top (14, 15) of the target range
// (inclusive, high byte first) answer.
//
// ArtPollReply (OpCode 0x2100), 239 bytes: the node's IP and port 6454
// (low byte first), its names, one DMX512 input port, the port-address in
// NetSwitch, SubSwitch and SwIn[0], the 15-bit port-address flag in Status2.
//
// A port-address is 15 bits: net (7 bits), sub-net (4), universe (4),
// written N:S:U or as the one number.
//
// Pure: no sockets, no clock. Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace artnet {

constexpr std::size_t kSlots = 512;
constexpr std::uint16_t kPort = 6454;
constexpr int kLastPortAddress = 0x7FFF;
constexpr std::size_t kDmxSize = 18 + kSlots;
constexpr std::size_t kPollReplySize = 239;
constexpr std::uint16_t kProtocolVersion = 14;
// The longest datagram worth reading: no Art-Net packet is longer than
// what one Ethernet frame carries.
constexpr std::size_t kLongestPacket = 1472;
// Only whole polls are answered: ID, OpCode, version, flags, priority.
constexpr std::size_t kShortestPoll = 14;

using Levels = std::array<std::uint8_t, kSlots>;
using DmxPacket = std::array<std::uint8_t, kDmxSize>;
using PollReply = std::array<std::uint8_t, kPollReplySize>;

DmxPacket dmxPacket(int portAddress, std::uint8_t sequence, const Levels& levels);

// The sequence after `sequence`: 1..255, wrapping to 1 (0 is never sent).
std::uint8_t nextSequence(std::uint8_t sequence);

struct Node {
    std::array<std::uint8_t, 4> ip{};  // the address the reply names, in order
    std::string_view shortName;       // up to 17 bytes are kept
    std::string_view longName;        // up to 63
    int portAddress = 0;
    bool receivingDmx = false;  // the input port has DMX (GoodInput bit 7)
    std::uint32_t pollsAnswered = 0;  // for the node report's counter
};

PollReply pollReply(const Node& node);

// What a datagram on port 6454 is to this node.
enum class Received {
    Poll,        // an ArtPoll to answer
    Other,       // a well-formed Art-Net packet of another kind (ArtDmx, replies...)
    Short,       // shorter than its OpCode's fixed part, or than an ID and OpCode
    Oversize,    // longer than any Art-Net packet
    NotArtNet,   // no "Art-Net\0" ID
    OldVersion,  // a poll of a protocol version before 14
};
Received classify(const std::uint8_t* data, std::size_t size);

// Whether a poll (classify() said Poll) asks a node with `portAddress` to
// answer: always, unless it is in the targeted mode and the port-address
// lies outside its target range. A poll with the targeted flag that is too
// short to hold the range (an older controller's 14 bytes, where the bit
// meant nothing) is answered as an untargeted one.
constexpr std::uint8_t kPollTargeted = 0x20;
constexpr std::size_t kShortestTargetedPoll = 18;
bool pollAsks(const std::uint8_t* data, std::size_t size, int portAddress);

}  // namespace artnet
