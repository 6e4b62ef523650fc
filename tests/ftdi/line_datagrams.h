// Whether the datagrams carry whole frames of an emulated chip's DMX line
// (frame k of the line generator, ftdiemu::lineFrame), for the FTDI tests
// that broadcast: the window and headless mode.
#pragma once

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datagram_capture.h"
#include "emulated_ftdi.h"

namespace ftdiemu {

inline constexpr int kLineSlots = 512;

// The frame k (up to `upTo` + 1) whose 512 slots equal `slots`, if any,
// among the frames `line` sent whole (frames its noise hit are no frames).
inline std::optional<std::uint64_t> frameWithSlots(const std::vector<std::uint8_t>& slots, std::uint64_t upTo,
                                                   const DmxLine& line = {})
{
    for (std::uint64_t k = 0; k <= upTo + 1; ++k) {
        if (frameHitByNoise(line, k)) continue;
        const auto frame = lineFrame(kLineSlots, k);
        if (std::equal(frame.begin() + 1, frame.end(), slots.begin(), slots.end())) return k;
    }
    return std::nullopt;
}

// Receives datagrams, letting the UI thread's events run meanwhile, until
// `wanted` different whole frames of the line have come with `universe` in
// the header. False on a datagram that is torn (half one frame, half
// another), foreign or malformed, that carries a frame `line`'s noise hit,
// or when they do not come within 5 s. Datagrams of 512 zeros (nothing
// received yet) are passed over. `framesSent` tells how many frames the chip
// has sent so far.
inline bool datagramsCarryFrames(DatagramCapture& udp, const std::function<std::uint64_t()>& framesSent,
                                 std::uint8_t universe, int wanted, const DmxLine& line = {})
{
    using namespace std::chrono_literals;
    int good = 0;
    std::optional<std::uint64_t> last;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (good < wanted && std::chrono::steady_clock::now() < deadline) {
        const auto received = udp.receive(500ms, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
        if (!received) return false;
        const std::vector<std::uint8_t>& datagram = received->bytes;
        if (datagram.size() != 521) return false;
        if (std::string(datagram.begin(), datagram.begin() + 4) != "KVDA") return false;
        if (datagram[4] != universe || datagram[5] != 0 || datagram[6] != 1 || datagram[7] != 2 || datagram[8] != 0)
            return false;
        const std::vector<std::uint8_t> slots(datagram.begin() + 9, datagram.end());
        if (std::all_of(slots.begin(), slots.end(), [](std::uint8_t v) { return v == 0; })) continue;
        const auto k = frameWithSlots(slots, framesSent(), line);
        if (!k) return false;
        if (k != last) ++good;
        last = k;
    }
    return good >= wanted;
}

inline bool datagramsCarryFrames(DatagramCapture& udp, EmulatedFtdi& chip, std::uint8_t universe, int wanted,
                                 const DmxLine& line = {})
{
    return datagramsCarryFrames(udp, [&chip] { return chip.lineBreaks(); }, universe, wanted, line);
}

}  // namespace ftdiemu
