// The receive side of an emulated FTDI FT232R and the bulk-IN packets it
// makes, as a pure model: no USB, no I/O, no clock of its own (every call
// says what time it is), so a test can feed it line events and read the
// packets back.
//
// Received bytes wait in the chip's receive buffer. A packet (two status
// bytes, modem then line status, and up to 62 data bytes) is formed when a
// break arrives (its NUL is the packet's last byte, BI and FE set), when 62
// bytes are waiting, or when the latency timer ticks with bytes waiting.
// A break marked `persist` keeps BI set in the packet that follows it; such a
// packet is cut right after a 0x00 slot when it has one, so that it ends in
// a NUL. Packets the host has not taken count against the receive buffer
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

}  // namespace ftdiemu
