#include "ftdi_packets.h"

#include <algorithm>

#include "d2xx.h"

namespace d2xx::ftdi {

void PacketParser::packet(const std::uint8_t* data, std::size_t count, LineSink& sink)
{
    ++packets_;
    if (count <= kStatusBytes) return;  // status only: nothing to report
    const std::uint8_t status = data[1];
    const std::uint8_t* bytes = data + kStatusBytes;
    std::size_t n = count - kStatusBytes;

    const bool endsInNulWithBi = (status & kLineBreak) != 0 && bytes[n - 1] == 0x00;
    // Right after a break packet, a break packet of its own means the bytes
    // of the frame between were lost, and then the chip reports OE.
    constexpr std::uint8_t kBreakAfterLoss = kLineBreak | kLineFraming | kLineOverrun;
    const bool ownBreak = endsInNulWithBi && (status & kBreakAfterLoss) == kBreakAfterLoss;
    const bool persisting = afterBreak_ && (status & kLineBreak) != 0 && !ownBreak;
    const bool breakInDoubt = firstAfterReset_ && endsInNulWithBi && (status & kLineFraming) == 0;
    afterBreak_ = false;
    firstAfterReset_ = false;
    bool isBreak = false;
    std::uint8_t errors = status & (kLineOverrun | kLineParity | kLineFraming);
    if (persisting) {
        errors &= static_cast<std::uint8_t>(~kLineFraming);  // the counted break's FE
    } else if (endsInNulWithBi) {
        isBreak = true;
        --n;  // the NUL of the break is no data
        errors &= static_cast<std::uint8_t>(~kLineFraming);
    }

    if (n > 0) sink.lineBytes(bytes, n);
    std::uint32_t ce = 0;
    if (errors & kLineFraming) ce |= CE_FRAME;
    if (errors & kLineParity) ce |= CE_RXPARITY;
    if (errors & kLineOverrun) ce |= CE_OVERRUN;
    if (ce != 0) sink.lineError(ce);
    if (isBreak) {
        ++breaks_;
        afterBreak_ = true;
        if (!breakInDoubt) sink.lineBreak();
    }
}

void stripStatusBytes(const std::uint8_t* data, std::size_t count, std::size_t maxPacketSize, LineSink& sink)
{
    if (maxPacketSize <= kStatusBytes) maxPacketSize = 64;
    for (std::size_t offset = 0; offset < count; offset += maxPacketSize) {
        const std::size_t size = std::min(maxPacketSize, count - offset);
        if (size <= kStatusBytes) continue;  // status only: nothing to report
        // Bytes were lost before this packet's data (ftdi_sio too reports
        // the overrun ahead of them): told first, so that a message the gap
        // cut is dropped before these bytes could pass for its rest.
        if (data[offset + 1] & kLineOverrun) sink.lineError(CE_OVERRUN);
        sink.lineBytes(data + offset + kStatusBytes, size - kStatusBytes);
    }
}

void PacketParser::transfer(const std::uint8_t* data, std::size_t count, std::size_t maxPacketSize, LineSink& sink)
{
    if (maxPacketSize <= kStatusBytes) maxPacketSize = 64;
    for (std::size_t offset = 0; offset < count; offset += maxPacketSize)
        packet(data + offset, std::min(maxPacketSize, count - offset), sink);
}

}  // namespace d2xx::ftdi
