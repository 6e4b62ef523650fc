// The bulk-IN packets of an FTDI serial chip, turned into line events.
//
// Every packet the chip sends (64 bytes at most on full-speed chips, 512 on
// high-speed ones) begins with two status bytes: the modem status, then the
// line status (0x02 overrun OE, 0x04 parity error PE, 0x08 framing error FE,
// 0x10 break BI). The rest are the received bytes. One bulk transfer may
// carry several packets back to back; every one but the last is full size.
//
// How a packet is read (the rules of Linux's ftdi_sio, plus one for BI that
// persists):
//  * A packet of only the two status bytes carries no data; its status is
//    ignored.
//  * A break arrives as a NUL byte at the end of a packet whose BI bit is
//    set: the bytes before it are data, the NUL is not, and the break is
//    reported after them. FE, which comes with a break, is part of it.
//  * BI may stay set in the packet that follows a break packet. Then that
//    packet belongs to the break already counted: its BI and FE are ignored
//    and all its bytes are data, even a trailing NUL (often a slot of value
//    0). One break is counted, not two. Status-only packets in between do
//    not end this state; the first packet that carries data does.
//    (The price: a whole frame that fits in that one packet, with its break
//    NUL at the end while BI persists, is not split at that break. A DMX
//    frame lasts at least 1204 us, more than the 1 ms latency timer, so the
//    chip sends its bytes before the break in a packet of their own.)
//  * Except after lost bytes: a packet with BI, FE and OE that ends in a NUL
//    is a break of its own, also right after a break packet. Every DMX
//    frame has a start code, so two break packets come back to back only
//    when the bytes between them were lost, and then the chip sets OE in
//    the second. Were that second break taken for data, its NUL would join
//    the next frame as its first byte, and the BI it leaves set in the
//    packet after it would make a 0x00 slot there a break: a frame would
//    come out shifted. (The price: a chip that kept FE with a persisting BI
//    and lost bytes right after the break, in a packet that ends in a 0x00
//    slot, would have that frame split at the slot. The emulated FT232R
//    keeps BI alone.)
//  * BI without a trailing NUL (outside that case) is not a break: the bytes
//    are data, and FE, if set, is reported as a framing error.
//  * Otherwise FE, PE and OE are reported as framing, parity and overrun
//    errors, after the packet's data. FE and PE without a break belong to a
//    byte of the packet (ftdi_sio takes it to be the last): reported after
//    the data, they fall in the segment that holds it, which the receive
//    queue then drops (frame_queue.h, Bad slots).
//    Bytes of value 0x00 or 0xFF are data like any other, also right before
//    or after a break.
//
// PacketParser is pure (no I/O, no clock, no locks) so that it can be tested
// packet by packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace d2xx::ftdi {

inline constexpr std::uint8_t kLineOverrun = 0x02;
inline constexpr std::uint8_t kLineParity = 0x04;
inline constexpr std::uint8_t kLineFraming = 0x08;
inline constexpr std::uint8_t kLineBreak = 0x10;
inline constexpr std::size_t kStatusBytes = 2;

// Where parsed line events go.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void lineBytes(const std::uint8_t* data, std::size_t count) = 0;
    virtual void lineBreak() = 0;
    virtual void lineError(std::uint32_t ceBits) = 0;  // CE_FRAME, CE_RXPARITY, CE_OVERRUN
    // The chip's receive buffer was purged: what the sink holds of the frame
    // begun is no part of any frame to come.
    virtual void lineReset() {}
};

// A chip whose far side is not a DMX line but a device speaking its own
// protocol (a Pro widget): every packet's data bytes, in order, status bytes
// stripped, as lineBytes. Of the line status only OE counts (such a link
// carries no breaks): a data-carrying packet with OE gives lineError
// (CE_OVERRUN) before its bytes, which follow the lost ones. Pure, like the
// parser.
void stripStatusBytes(const std::uint8_t* data, std::size_t count, std::size_t maxPacketSize, LineSink& sink);

class PacketParser {
public:
    // One packet: status bytes and data (count includes the status bytes).
    void packet(const std::uint8_t* data, std::size_t count, LineSink& sink);
    // One completed bulk transfer, split into packets of maxPacketSize.
    void transfer(const std::uint8_t* data, std::size_t count, std::size_t maxPacketSize, LineSink& sink);
    // Forget the packet history (after the receive buffer was purged). A
    // purge takes the chip's bytes, not its line status: BI may still be
    // set in the first packet after it, from a break the purge took away,
    // and then that packet's trailing start code (or 0x00 slot) looks like
    // a break of BI alone. Taken for a break, the frame that begins there
    // is shifted by a slot; taken for data, the packet may have been a
    // break after all and two frames would be joined. Neither can be told,
    // so such a break is counted but not reported: the receive queue drops
    // the bytes up to the next break, and the first frame read is a whole
    // one. A break packet with FE, as a break gives it, is reported as ever.
    void reset()
    {
        afterBreak_ = false;
        firstAfterReset_ = true;
    }

    bool afterBreak() const { return afterBreak_; }
    std::uint64_t breaks() const { return breaks_; }
    std::uint64_t packets() const { return packets_; }

private:
    bool afterBreak_ = false;  // the last data-carrying packet ended in a counted break
    bool firstAfterReset_ = false;  // no data-carrying packet since the last reset
    std::uint64_t breaks_ = 0;
    std::uint64_t packets_ = 0;
};

}  // namespace d2xx::ftdi
