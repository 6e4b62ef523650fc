// ReplyBudget: how many answers may go out now, as a token bucket. It
// holds at most `burst` answers and earns `perSecond` a second; each answer
// takes one. Time is given by the caller (the bridge's timer), so a test
// steps it.
//
// One thread at a time.
#pragma once

#include <algorithm>
#include <chrono>

class ReplyBudget {
public:
    using Clock = std::chrono::steady_clock;

    ReplyBudget(int perSecond, int burst) : perSecond_(perSecond), burst_(burst), left_(burst) {}

    // Whether an answer may go at `now` (one is then spent).
    bool take(Clock::time_point now)
    {
        if (started_ && now > at_) {
            const double earned = std::chrono::duration<double>(now - at_).count() * perSecond_;
            left_ = std::min<double>(burst_, left_ + earned);
        }
        if (!started_ || now > at_) at_ = now;
        started_ = true;
        if (left_ < 1.0) return false;
        left_ -= 1.0;
        return true;
    }

private:
    const int perSecond_;
    const int burst_;
    double left_;
    bool started_ = false;
    Clock::time_point at_{};  // the latest time seen
};
