/*
 * Keeps one datagram, header and levels together, and sends it when a frame arrives or a repeat
 * falls due. Frames tapped before arm() wait in a queue that arm() empties in order. The broadcast
 * callback runs with the mutex held, so it must not call a member that locks it.
 */
#include "kvn_frame_sender.h"

#include <algorithm>

KvnFrameSender::KvnFrameSender(std::function<bool(const Datagram&)> broadcast) : broadcast_(std::move(broadcast)) {}

void KvnFrameSender::arm(const std::array<std::uint8_t, 9>& header, const Levels& levels, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    std::copy(header.begin(), header.end(), datagram_.begin());
    // Once a frame has been tapped, `levels` is ignored, so older levels never replace those of
    // the line.
    if (!framed_) std::copy(levels.begin(), levels.end(), datagram_.begin() + header.size());
    armed_ = true;
    // Due at once when nothing is queued; otherwise the queued frames count as fresh sends and the
    // deadline moves to 40 ms below.
    repeatDue_ = now;
    if (pending_.empty()) return;
    for (const Levels& frame : pending_) {
        std::copy(frame.begin(), frame.end(), datagram_.begin() + header.size());
        sendLocked();
    }
    pending_.clear();
    repeatDue_ = now + kFirstRepeat;
}

void KvnFrameSender::disarm()
{
    std::lock_guard lock(mutex_);
    armed_ = false;
    pending_.clear();
}

void KvnFrameSender::frame(const Levels& levels, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    framed_ = true;
    if (!armed_) {
        if (pending_.size() == kPendingDepth) pending_.pop_front();
        pending_.push_back(levels);
        return;
    }
    std::copy(levels.begin(), levels.end(), datagram_.begin() + 9);
    sendLocked();
    repeatDue_ = now + kFirstRepeat;
}

void KvnFrameSender::service(Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    if (!armed_ || now < repeatDue_) return;
    sendLocked();
    repeatDue_ = nextRepeatDeadline(repeatDue_, now);
}

std::optional<KvnFrameSender::Clock::time_point> KvnFrameSender::due() const
{
    std::lock_guard lock(mutex_);
    if (!armed_) return std::nullopt;
    return repeatDue_;
}

void KvnFrameSender::sendLocked()
{
    if (broadcast_(datagram_))
        sent_.fetch_add(1, std::memory_order_relaxed);
    else
        failures_.fetch_add(1, std::memory_order_relaxed);
}

KvnFrameSender::Clock::time_point nextRepeatDeadline(KvnFrameSender::Clock::time_point due,
                                                     KvnFrameSender::Clock::time_point now)
{
    // A repeat due at 100 ms and sent at 105 gives 120, on the old steps; sent at 130 it is over
    // one period late, so the next is 150.
    if (now - due > KvnFrameSender::kRepeatPeriod) due = now;
    return due + KvnFrameSender::kRepeatPeriod;
}
