// When a lighting-network output sends the last levels again while no new
// frame comes (a silent line, or a console that stopped sending):
//
//  * sACN: after a frame, the same levels twice more, kQuickGap apart, so a
//    receiver has three packets of them, then one every kPeriod (between
//    the 800 and 1000 ms its receivers expect);
//  * Art-Net: the same levels every kPeriod (at least once a second).
//
// A new frame is sent as soon as it is read and starts the rule again.
//
// Pure: the caller passes the time. Any thread, one object per thread.
#pragma once

#include <chrono>
#include <optional>

class KeepAlive {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kQuickGap = std::chrono::milliseconds(40);
    static constexpr auto kPeriod = std::chrono::milliseconds(900);

    // `quickRepeats`: repeats kQuickGap apart before the slow ones.
    explicit KeepAlive(int quickRepeats) : quickRepeats_(quickRepeats) {}

    // The levels went out at `now`: a new frame's, or a repeat.
    void sent(Clock::time_point now, bool newFrame)
    {
        if (newFrame) repeats_ = 0;
        else ++repeats_;
        due_ = now + (repeats_ < quickRepeats_ ? Clock::duration(kQuickGap) : Clock::duration(kPeriod));
    }

    // When the next repeat is due; none before the first frame.
    std::optional<Clock::time_point> due() const { return due_; }

private:
    const int quickRepeats_;
    int repeats_ = 0;
    std::optional<Clock::time_point> due_;
};
