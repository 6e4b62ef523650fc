// The receive side of an emulated FTDI FT232R and the bulk-IN packets it
// makes, as a pure model: no USB, no I/O, no clock of its own (every call
// says what time it is), so a test can feed it line events and read the
// packets back.
//
// Received bytes wait in the chip's receive buffer. A packet (two status
// bytes, modem then line status, and up to 62 data bytes) is formed when a
// break arrives (its NUL is the packet's last byte, BI and FE set), when a
// byte arrives with a framing error (it is the packet's last byte, FE set,
// BI clear), when 62 bytes are waiting, or when the latency timer ticks with
// bytes waiting. A break marked `persist` keeps BI set in the packet that
// follows it, unless that packet ends in a byte with a framing error; such
// a packet is cut right after a 0x00 slot when it has one, so that it ends
// in a NUL. Packets the host has not taken count against the receive buffer
// (`chipBuffer` bytes, 256 on an FT232R); a byte that finds it full is lost
// and the next packet carries OE. A host polling while nothing is ready gets
// a status-only packet once per latency period.
//
// Thread safety: none; the emulation calls it with its chip locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ftdiemu {

using Clock = std::chrono::steady_clock;

// Line status bits.
inline constexpr std::uint8_t kOE = 0x02;
inline constexpr std::uint8_t kPE = 0x04;
inline constexpr std::uint8_t kFE = 0x08;
inline constexpr std::uint8_t kBI = 0x10;
inline constexpr std::uint8_t kIdleLineStatus = 0x60;  // THRE | TEMT
inline constexpr std::uint8_t kModemStatus = 0x01;

inline constexpr std::size_t kMaxPacket = 64;
inline constexpr std::size_t kMaxPacketData = kMaxPacket - 2;

// One character arriving from the line at `at`: a byte, or the NUL of a break.
struct LineChar {
    Clock::time_point at;
    std::uint8_t byte = 0;
    bool breakNul = false;
    bool persist = false;  // for a break NUL: BI stays set in the next packet
    bool framingError = false;  // a byte received with a framing error (line noise), no break
};

class ChipPackets {
public:
    explicit ChipPackets(std::size_t chipBuffer = 256) : chipBuffer_(chipBuffer) {}

    void setChipBuffer(std::size_t bytes) { chipBuffer_ = bytes; }
    void setLatency(std::uint8_t ms) { latency_ = ms; }
    std::uint8_t latency() const { return latency_; }
    std::chrono::microseconds latencyTime() const { return std::chrono::milliseconds(latency_ == 0 ? 1 : latency_); }

    // --- The line side.
    // Latency timer ticks up to `until`: each one with bytes waiting forms a
    // packet of them.
    void runTimer(Clock::time_point until);
    // One character arrives (at c.at; run the timer up to then first).
    void receive(const LineChar& c);
    // Forgets what was received and not yet taken (SIO_TCIFLUSH).
    void purge();
    // Forgets the bytes in the receive buffer (a new line starts).
    void dropReceiveBuffer() { rxBuffer_.clear(); }
    // Forgets the break and overrun still to be reported.
    void forgetLineStatus();
    // A packet made by hand (a test script), queued behind the others.
    void pushScripted(std::uint8_t lineStatus, const std::vector<std::uint8_t>& data);

    // --- The host side.
    // The packet a poll at `now` gets: the oldest one formed, else a
    // status-only one when a latency period has passed since the last
    // packet; nullopt otherwise.
    std::optional<std::vector<std::uint8_t>> takePacket(Clock::time_point now);
    bool packetsWaiting() const { return !ready_.empty(); }

    // --- Timing.
    void setNextTick(Clock::time_point t) { nextTick_ = t; }
    Clock::time_point nextTick() const { return nextTick_; }
    void setLastSentAt(Clock::time_point t) { lastSentAt_ = t; }
    Clock::time_point lastSentAt() const { return lastSentAt_; }
    std::size_t waitingInReceiveBuffer() const { return rxBuffer_.size(); }

    // --- Counters.
    std::uint64_t lost() const { return lost_; }
    std::uint64_t breakPackets() const { return breakPackets_; }
    std::uint64_t persistingNulPackets() const { return persistingNulPackets_; }

private:
    // Received bytes the chip holds: in the receive buffer and in packets
    // not yet taken by the host (kept as a count: this is asked per byte).
    std::size_t buffered() const { return rxBuffer_.size() + readyBytes_; }
    void formPacket();
    void pushReady(std::vector<std::uint8_t> packet);

    std::size_t chipBuffer_;
    std::uint8_t latency_ = 16;
    std::deque<LineChar> rxBuffer_;
    std::deque<std::vector<std::uint8_t>> ready_;  // formed, with status bytes
    std::size_t readyBytes_ = 0;                    // their data bytes
    Clock::time_point nextTick_{};   // the latency timer's next tick
    Clock::time_point lastSentAt_{};
    bool overrunPending_ = false;
    bool persistNext_ = false;
    std::uint64_t lost_ = 0;
    std::uint64_t breakPackets_ = 0;
    std::uint64_t persistingNulPackets_ = 0;
};

// --- The chip's baud rate and line properties -----------------------------------

// The baud rate an FT232R runs at for the divisor in a SIO_SET_BAUD_RATE
// request (wValue, wIndex): 3 MHz over an integer with a fraction in
// eighths, coded in wValue[15:14] and wIndex[0].
double ft232rBaudRate(std::uint16_t value, std::uint16_t index);
// SIO_SET_DATA's wValue for 8 data bits, no parity, one stop bit, no break.
inline constexpr std::uint16_t k8N1 = 8;

// --- A "Pro" widget behind the chip ----------------------------------------------
//
// A Pro widget is a DMX receiver with a microcontroller on the far side of
// the FTDI chip's serial link, at 57600 baud 8N1. It speaks framed messages
// both ways: 0x7E, label, data length (16 bits, low byte first), data,
// 0xE7. It answers label 10 with its serial number (4 BCD bytes, lowest two
// digits first) and label 3 with its parameters (firmware low, firmware
// high, break time, mark-after-break time, rate); it sends each DMX packet it
// receives as label 5 (a status byte, the start code, the slots). Its bytes
// reach the host in the chip's packets like any received bytes.
//
// This is the widget's side only, written from the protocol and not from the
// host's code, so that the two check each other.

inline constexpr double kWidgetLinkBaud = 57600;

struct ProWidgetIdentity {
    std::uint32_t serialBcd = 0x12345678;  // printed on it as 12345678
    std::uint8_t firmwareLow = 44;
    std::uint8_t firmwareHigh = 1;
    std::uint8_t breakTime = 9;  // in 10.67 us units
    std::uint8_t mabTime = 1;
    std::uint8_t rate = 40;  // packets per second
};

struct WidgetMessage {
    std::uint8_t label = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const WidgetMessage&) const = default;
};

// One message as the widget frames it.
std::vector<std::uint8_t> widgetMessage(std::uint8_t label, const std::vector<std::uint8_t>& data);
// The label-5 message for one received DMX packet (`frame`: start code and
// slots) with `status` (bit 0: the widget's queue overflowed, bit 1: overrun).
std::vector<std::uint8_t> receivedDmxMessage(std::uint8_t status, const std::vector<std::uint8_t>& frame);
// `bytes` cut into the data of the chip's packets (at most 62 each).
std::vector<std::vector<std::uint8_t>> packetData(const std::vector<std::uint8_t>& bytes);

class ProWidgetSide {
public:
    explicit ProWidgetSide(ProWidgetIdentity identity) : identity_(identity) {}

    // The host's bytes as the widget hears them (any split); returns what
    // the widget answers (replies to label 10 and label 3).
    std::vector<std::uint8_t> hear(const std::uint8_t* data, std::size_t count);
    // Every well-formed message heard, in order.
    const std::vector<WidgetMessage>& heard() const { return heard_; }
    // Bytes that formed no well-formed message.
    std::uint64_t bytesNotUnderstood() const { return notUnderstood_; }

private:
    std::vector<std::uint8_t> answer(const WidgetMessage& m) const;

    ProWidgetIdentity identity_;
    std::vector<std::uint8_t> partial_;  // a message under way, from its 0x7E
    std::vector<WidgetMessage> heard_;
    std::uint64_t notUnderstood_ = 0;
};

}  // namespace ftdiemu
