/*
 * Sends each frame as it is handed in and, on the timer's passes, repeats the levels, lets the
 * output send its extras and ends the stream, all under one mutex. The first sendFrame sets both
 * streaming_ and the keep-alive's due time, so service() and due() may dereference that time once
 * streaming_ is true.
 */
#include "level_output.h"

#include <algorithm>

LevelOutput::LevelOutput(int quickRepeats, std::function<bool()> dmxGone)
    : dmxGone_(std::move(dmxGone)), keepAlive_(quickRepeats)
{
}

void LevelOutput::counted(bool sent)
{
    (sent ? packetsSent_ : sendFailures_).fetch_add(1, std::memory_order_relaxed);
}

void LevelOutput::sendFrame(const Levels& levels, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    levels_ = levels;
    counted(sendLevels(levels_));
    keepAlive_.sent(now, true);
    streaming_ = true;
    goneSince_.reset();
}

void LevelOutput::service(Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    if (!streaming_) return;
    if (now >= *keepAlive_.due()) {
        counted(sendLevels(levels_));
        keepAlive_.sent(now, false);
    }
    whileStreaming(now);
    if (!dmxGone_ || !dmxGone_()) {
        goneSince_.reset();
        return;
    }
    // Only the first pass of an absence sets the start. A new frame, or a pass that finds the
    // interface back, clears it, so short absences never add up.
    if (!goneSince_) goneSince_ = now;
    if (now - *goneSince_ >= kGoneForGood) {
        endStream(levels_);
        streaming_ = false;
        goneSince_.reset();
    }
}

std::optional<LevelOutput::Clock::time_point> LevelOutput::due() const
{
    std::lock_guard lock(mutex_);
    if (!streaming_) return std::nullopt;
    // While the interface may be going, look at it again soon.
    const auto repeat = *keepAlive_.due();
    return dmxGone_ ? std::min(repeat, Clock::now() + kGoneCheck) : repeat;
}

void LevelOutput::stop()
{
    std::lock_guard lock(mutex_);
    if (!streaming_) return;
    endStream(levels_);
    streaming_ = false;
}
