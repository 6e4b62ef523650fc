/*
 * Makes an endless line one frame at a time: whenever upcoming_ runs empty, the reading methods
 * have appendFrame() queue the next whole frame. Content, persisting breaks and noise follow from
 * the frame number alone, so lineFrame() and frameHitByNoise() can tell what was sent without the
 * generator.
 */
#include "dmx_line.h"

#include <algorithm>

namespace ftdiemu {

std::vector<std::uint8_t> lineFrame(int slots, std::uint64_t k)
{
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(slots) + 1);
    frame[0] = 0x00;
    for (int i = 1; i <= slots; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((i + k) & 0xFF);
    const std::size_t last = static_cast<std::size_t>(slots);
    // Frames with k % 4 == 0 keep the plain count. In frame 1 of 512 slots, slot 1 changes from 2
    // to 0xFF and slot 512 from 1 to 0x00.
    switch (k % 4) {
    case 1: frame[1] = 0xFF; frame[last] = 0x00; break;  // 0xFF after the start code, 0x00 before the break
    case 2: frame[1] = 0x00; frame[last] = 0xFF; break;
    case 3: frame[1] = 0x00; frame[last] = 0x00; break;
    default: break;
    }
    return frame;
}

namespace {

bool meetsNoise(int every, std::uint64_t k)
{
    // With every = 4 this is true for frames 3, 7 and 11; the first test keeps 0 out of the
    // modulo.
    return every > 0 && k % static_cast<std::uint64_t>(every) == static_cast<std::uint64_t>(every - 1);
}

}  // namespace

bool frameHitByNoise(const DmxLine& line, std::uint64_t k)
{
    return meetsNoise(line.noiseInFrameEvery, k) || meetsNoise(line.noiseAfterFrameEvery, k);
}

void DmxLineGenerator::start(const DmxLine& line, Clock::time_point start)
{
    line_ = line;
    nextBreakAt_ = start;
    nextFrame_ = 0;
    breaks_ = 0;
    upcoming_.clear();
}

const LineChar& DmxLineGenerator::next()
{
    if (upcoming_.empty()) appendFrame();
    return upcoming_.front();
}

void DmxLineGenerator::pop()
{
    if (upcoming_.empty()) appendFrame();
    if (upcoming_.front().breakNul) ++breaks_;
    upcoming_.pop_front();
}

Clock::time_point DmxLineGenerator::nextBreakOrCharacter(std::size_t count)
{
    if (upcoming_.empty()) appendFrame();
    for (std::size_t i = 0; i < upcoming_.size(); ++i)
        if (upcoming_[i].breakNul || i + 1 >= count) return upcoming_[i].at;
    // The frame ends before `count` characters, so this is its last one: an earlier time than
    // asked for, never a later one.
    return upcoming_.back().at;
}

void DmxLineGenerator::appendFrame()
{
    const auto onLine = line_.breakTime + line_.markAfterBreak + kByteTime * (line_.slots + 1);
    // Ten slots take 100 + 12 + 44 * 11 = 596 us and are stretched to 1204; 512 slots take 22684
    // us and set the period themselves.
    const auto period = std::max<std::chrono::microseconds>(onLine, line_.minBreakToBreak);
    const std::uint64_t k = nextFrame_++;
    const auto breakAt = nextBreakAt_;
    nextBreakAt_ += period;
    LineChar nul;
    nul.at = breakAt + kByteTime;
    nul.breakNul = true;
    nul.persist = line_.persistBreakEvery > 0 && k % static_cast<std::uint64_t>(line_.persistBreakEvery) == 0;
    upcoming_.push_back(nul);
    const auto bytes = lineFrame(line_.slots, k);
    const auto first = breakAt + line_.breakTime + line_.markAfterBreak;
    // For 512 slots the hit is index 256; bytes.size() means no hit, as the loop never reaches it.
    const std::size_t hit = meetsNoise(line_.noiseInFrameEvery, k) ? static_cast<std::size_t>(line_.slots + 1) / 2
                                                                    : bytes.size();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        LineChar c;
        c.at = first + kByteTime * static_cast<std::int64_t>(i + 1);
        c.byte = bytes[i];
        if (i == hit) {
            c.byte = static_cast<std::uint8_t>(~c.byte);
            c.framingError = true;
        }
        upcoming_.push_back(c);
    }
    if (meetsNoise(line_.noiseAfterFrameEvery, k)) {
        // The noise takes a byte time of the mark before the next break.
        LineChar noise;
        noise.at = first + kByteTime * static_cast<std::int64_t>(bytes.size() + 1);
        noise.byte = 0xF0;
        noise.framingError = true;
        upcoming_.push_back(noise);
        // After a frame that fills its period, the next break moves 44 us later, which keeps
        // upcoming_ in time order.
        nextBreakAt_ = std::max(nextBreakAt_, noise.at);
    }
}

}  // namespace ftdiemu
