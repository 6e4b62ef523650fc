// A DMX512 line for the emulated FTDI chip: the characters that arrive, in
// time order, from a transmitter sending frame after frame (a break, the
// mark after break, the start code and the slots at 250000 baud), starting
// at a given moment. No clock of its own: the emulation asks for the next
// character and decides when it has arrived.
//
// Thread safety: none; the emulation calls it with its chip locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "chip_packets.h"

namespace ftdiemu {

struct DmxLine {
    int slots = 512;
    std::chrono::microseconds breakTime{100};
    std::chrono::microseconds markAfterBreak{12};
    std::chrono::microseconds minBreakToBreak{1204};
    int persistBreakEvery = 2;  // frames k with k % n == 0 keep BI in the next packet; 0: never
    // Bytes the chip holds while the host does not poll: 256 on an FT232R.
    // Tests of frame exactness on a busy machine may give it more, so that
    // a test host that is starved for a while does not overrun the chip.
    std::size_t chipBuffer = 256;
    // Line noise, as frames k with k % n == n - 1 (0: never) meet it: in the
    // middle of the frame (its middle slot arrives with a framing error and
    // a value nobody sent), or in the mark after the frame (a byte with a
    // framing error, no break, before the next frame's break).
    int noiseInFrameEvery = 0;
    int noiseAfterFrameEvery = 0;
};

// Whether frame k of `line` meets noise (in it, or in the mark after it):
// no receiver may take it for a frame.
bool frameHitByNoise(const DmxLine& line, std::uint64_t k);

inline constexpr std::chrono::microseconds kByteTime{44};  // 11 bits at 250000 baud

// The bytes of frame k on the DMX line (start code first): slot i is
// (i + k) mod 256, with 0x00 and 0xFF put beside the breaks in turn.
std::vector<std::uint8_t> lineFrame(int slots, std::uint64_t k);

class DmxLineGenerator {
public:
    // Frame 0's break begins at `start`.
    void start(const DmxLine& line, Clock::time_point start);
    const DmxLine& line() const { return line_; }

    // The next character on the line (the break NUL of a frame comes one
    // byte time after its break begins).
    const LineChar& next();
    void pop();
    // When the next break NUL arrives, or the `count`-th character from now,
    // whichever comes first.
    Clock::time_point nextBreakOrCharacter(std::size_t count);
    std::uint64_t breaks() const { return breaks_; }  // break NULs popped so far

private:
    void appendFrame();

    DmxLine line_;
    Clock::time_point nextBreakAt_{};
    std::uint64_t nextFrame_ = 0;
    std::uint64_t breaks_ = 0;
    std::deque<LineChar> upcoming_;
};

}  // namespace ftdiemu
