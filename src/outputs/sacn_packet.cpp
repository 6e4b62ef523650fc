/*
 * Builds the data and discovery packets in memory and works out a universe's group address. Both
 * buffers start zeroed, so the name's padding and closing NUL, like the reserved bytes, need no
 * write. A data packet has a fixed size, while a discovery packet grows with its list, so that
 * list must be final before the buffer is made and its length fields are filled.
 */
#include "sacn_packet.h"

#include <algorithm>

namespace sacn {

namespace {

// Each length counts from its own field to the packet's end: 638 - 16 = 622, 638 - 38 = 600 and
// 638 - 115 = 523, sent as 0x726e, 0x7258 and 0x720b.
constexpr std::size_t kRootFlagsAt = 16;
constexpr std::size_t kFramingFlagsAt = 38;
constexpr std::size_t kDmpFlagsAt = 115;
constexpr std::uint8_t kStreamTerminated = 0x40;

void put16(Packet& p, std::size_t at, unsigned value)
{
    p[at] = static_cast<std::uint8_t>(value >> 8);
    p[at + 1] = static_cast<std::uint8_t>(value);
}

void put32(Packet& p, std::size_t at, std::uint32_t value)
{
    put16(p, at, value >> 16);
    put16(p, at + 2, value & 0xFFFF);
}

// Each layer's PDU runs from its flags and length to the end of the packet.
void putFlagsAndLength(Packet& p, std::size_t at) { put16(p, at, 0x7000 | (kPacketSize - at)); }

}  // namespace

std::string_view cutUtf8(std::string_view name, std::size_t room)
{
    if (name.size() <= room) return name;
    // name[end] is the first byte left out; if it continues a character, the cut falls inside one.
    // With room 63 and a two-byte character at 62 and 63, end steps back to 62 and the whole
    // character goes.
    std::size_t end = room;
    // Back off continuation bytes (10xxxxxx) to the start of their character.
    while (end > 0 && (static_cast<std::uint8_t>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

Packet dataPacket(const Source& source, std::uint8_t sequence, const Levels& levels, bool terminated)
{
    static constexpr std::uint8_t kIdentifier[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    Packet p{};
    put16(p, 0, 0x0010);
    put16(p, 2, 0x0000);
    std::copy(std::begin(kIdentifier), std::end(kIdentifier), p.begin() + 4);
    putFlagsAndLength(p, kRootFlagsAt);
    put32(p, 18, 0x00000004);
    std::copy(source.cid.begin(), source.cid.end(), p.begin() + 22);

    putFlagsAndLength(p, kFramingFlagsAt);
    put32(p, 40, 0x00000002);
    const std::string_view name = cutUtf8(source.name, kSourceNameSize - 1);
    std::copy(name.begin(), name.end(), p.begin() + 44);
    // Out-of-range priorities are pulled to the nearest limit: 250 goes out as 200, -5 as 0.
    p[108] = static_cast<std::uint8_t>(std::clamp(source.priority, 0, kHighestPriority));
    put16(p, 109, 0);
    p[111] = sequence;
    p[112] = terminated ? kStreamTerminated : 0;
    put16(p, 113, static_cast<unsigned>(source.universe));

    putFlagsAndLength(p, kDmpFlagsAt);
    p[117] = 0x02;
    p[118] = 0xA1;
    put16(p, 119, 0x0000);
    put16(p, 121, 0x0001);
    put16(p, 123, 1 + kSlots);
    p[125] = 0x00;
    std::copy(levels.begin(), levels.end(), p.begin() + 126);
    return p;
}

std::vector<std::uint8_t> discoveryPacket(const Cid& cid, std::string_view sourceName, std::vector<int> universes)
{
    std::sort(universes.begin(), universes.end());
    // unique() drops only neighbouring repeats, so the sort must come first: {3, 1, 3} becomes {1,
    // 3}, a packet of 124 bytes.
    universes.erase(std::unique(universes.begin(), universes.end()), universes.end());
    if (universes.size() > kUniversesPerDiscoveryPage) universes.resize(kUniversesPerDiscoveryPage);
    std::vector<std::uint8_t> p(120 + 2 * universes.size(), 0);
    const auto put16 = [&](std::size_t at, unsigned value) {
        p[at] = static_cast<std::uint8_t>(value >> 8);
        p[at + 1] = static_cast<std::uint8_t>(value);
    };
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        put16(at, value >> 16);
        put16(at + 2, value & 0xFFFF);
    };
    // The size varies here, so lengths come from the buffer: one universe makes 122 bytes and
    // lengths of 106, 84 and 10.
    const auto flagsAndLength = [&](std::size_t at) { put16(at, 0x7000 | static_cast<unsigned>(p.size() - at)); };
    static constexpr std::uint8_t kIdentifier[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    put16(0, 0x0010);
    std::copy(std::begin(kIdentifier), std::end(kIdentifier), p.begin() + 4);
    flagsAndLength(16);
    put32(18, 0x00000008);
    std::copy(cid.begin(), cid.end(), p.begin() + 22);
    flagsAndLength(38);
    put32(40, 0x00000002);
    const std::string_view name = cutUtf8(sourceName, kSourceNameSize - 1);
    std::copy(name.begin(), name.end(), p.begin() + 44);
    flagsAndLength(112);
    put32(114, 0x00000001);
    p[118] = 0;  // page
    p[119] = 0;  // last page
    for (std::size_t i = 0; i < universes.size(); ++i) put16(120 + 2 * i, static_cast<unsigned>(universes[i]));
    return p;
}

std::uint32_t multicastGroup(int universe)
{
    // The universe's two bytes become the last two of the address: 258 gives 239.255.1.2.
    return (239u << 24) | (255u << 16) | (static_cast<std::uint32_t>(universe) & 0xFFFF);
}

}  // namespace sacn
