// The sACN (ANSI E1.31) data packet: one universe's 512 levels, start code
// 0, as a root layer, a framing layer and a DMP layer, 638 bytes in all.
//
// Layout, byte offsets (every number big-endian):
//     0  preamble size 0x0010, post-amble size 0x0000
//     4  ACN packet identifier "ASC-E1.17\0\0\0"
//    16  flags and length (0x7 in the top nibble, length from here to the end)
//    18  root vector 0x00000004 (E1.31 data)
//    22  CID, 16 bytes: the source's own UUID, the same across restarts
//    38  flags and length
//    40  framing vector 0x00000002 (data packet)
//    44  source name, 64 bytes of UTF-8 ending in NUL
//   108  priority 0..200 (100 by default)
//   109  synchronisation address (0: none)
//   111  sequence number, one more per packet of the universe, wrapping
//   112  options: 0x40 stream terminated
//   113  universe 1..63999
//   115  flags and length
//   117  DMP vector 0x02 (set property), address and data type 0xa1,
//        first property address 0, address increment 1, property value
//        count 513 (start code and 512 slots)
//   125  start code 0, then the 512 levels
//
// The universe discovery packet: the universes this source sends, every
// kDiscoveryInterval, to the discovery universe 64214's group
// (239.255.250.214) on port 5568; 120 bytes and two per universe listed:
//     0  preamble and ACN packet identifier, as above
//    16  flags and length (to the end)
//    18  root vector 0x00000008 (E1.31 extended)
//    22  CID, the same as the source's data packets
//    38  flags and length (to the end)
//    40  framing vector 0x00000002 (universe discovery)
//    44  source name, 64 bytes of UTF-8 ending in NUL
//   108  4 bytes reserved, 0
//   112  flags and length (to the end)
//   114  discovery vector 0x00000001 (universe list)
//   118  page, 119 last page (0 and 0: one page holds up to 512)
//   120  the universes, 2 bytes each, in ascending order
//
// Pure: no sockets, no clock. Safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sacn {

constexpr std::size_t kSlots = 512;
constexpr std::size_t kPacketSize = 126 + kSlots;
constexpr int kFirstUniverse = 1;
constexpr int kLastUniverse = 63999;
constexpr int kDefaultPriority = 100;
constexpr int kHighestPriority = 200;
constexpr std::uint16_t kPort = 5568;
constexpr std::size_t kSourceNameSize = 64;  // NUL included

using Cid = std::array<std::uint8_t, 16>;
using Packet = std::array<std::uint8_t, kPacketSize>;
using Levels = std::array<std::uint8_t, kSlots>;

struct Source {
    Cid cid{};
    std::string_view name;  // cut to 63 bytes at a character boundary
    int priority = kDefaultPriority;
    int universe = kFirstUniverse;
};

// A data packet carrying `levels`; `terminated` sets the stream-terminated
// option (the last packets of a stream).
Packet dataPacket(const Source& source, std::uint8_t sequence, const Levels& levels, bool terminated = false);

constexpr int kDiscoveryUniverse = 64214;
constexpr auto kDiscoveryInterval = std::chrono::seconds(10);
constexpr std::size_t kUniversesPerDiscoveryPage = 512;

// The discovery packet (one page) listing `universes` (sorted and without
// repeats here; at most kUniversesPerDiscoveryPage are listed).
std::vector<std::uint8_t> discoveryPacket(const Cid& cid, std::string_view sourceName, std::vector<int> universes);

// The multicast group of a universe, 239.255.hi.lo, host byte order.
std::uint32_t multicastGroup(int universe);

// The longest prefix of `name` that fits in `room` bytes without cutting a
// UTF-8 character in two.
std::string_view cutUtf8(std::string_view name, std::size_t room);

}  // namespace sacn
