#include "frame_queue.h"

#include <algorithm>
#include <cstring>

namespace d2xx {

FrameQueue::FrameQueue(std::size_t segmentCapacity) : segmentCapacity_(segmentCapacity)
{
    open_.reserve(segmentCapacity_);
}

// The caller holds the lock. The line side wakes the reader (changed_) only
// after releasing it: a reader woken while the lock is still held (the
// receiver, at real-time priority) would run straight into it and sleep
// again, twice per frame. close(), setFailed() and abortReads() still wake
// under the lock: they are rare, and a reader they release may go on to
// destroy the queue.
void FrameQueue::raise(std::uint32_t event)
{
    pendingEvents_ |= event;
}

void FrameQueue::receiveBytes(const std::uint8_t* data, std::size_t count)
{
    std::lock_guard lock(mutex_);
    if (closed_) return;
    open_.insert(open_.end(), data, data + count);
    if (open_.size() > segmentCapacity_) {
        open_.erase(open_.begin(), open_.end() - static_cast<std::ptrdiff_t>(segmentCapacity_));
        errors_ |= CE_RXOVER;
        if (!openLostBytes_) ++counters_.overruns;
        openLostBytes_ = true;
    }
}

void FrameQueue::receiveBreak()
{
    std::unique_lock lock(mutex_);
    if (closed_) return;
    errors_ |= CE_BREAK | CE_FRAME;
    ++counters_.breaks;
    const bool closesFrame = openIsFrame_ && !open_.empty();
    if (closesFrame) ++framesClosed_;
    std::shared_ptr<const FrameTap> tap;
    if (closesFrame && !openLostBytes_ && !openBadSlot_) {
        if (tap_) {
            tap = tap_;
            tapped_.assign(open_.begin(), open_.end());
        }
        if (tap && tapTakesFrames_) {
            open_.clear();
        } else {
            // A newer whole frame replaces one the reader has not taken: no
            // byte was lost on the line, so no error bit; the reader catches up.
            if (ready_) ++counters_.framesReplaced;
            ready_ = std::move(open_);
            open_ = {};
            open_.reserve(segmentCapacity_);
            raise(EV_ERR);
        }
    } else {
        // Bytes lost during a frame would shift every slot after the gap, and
        // a slot received with a framing or parity error is no level anyone
        // sent: such a frame is dropped whole, like a segment that began
        // mid-frame. Nothing a reader waits for has changed: no wake-up.
        if (closesFrame) ++counters_.framesDropped;
        open_.clear();
    }
    const bool wake = closesFrame && !openLostBytes_ && !openBadSlot_ && !(tap && tapTakesFrames_);
    openIsFrame_ = true;
    openLostBytes_ = false;
    openBadSlot_ = false;
    lock.unlock();
    if (wake) changed_.notify_all();
    if (tap) (*tap)(tapped_.data(), tapped_.size());
}

void FrameQueue::setFrameTap(std::shared_ptr<const FrameTap> tap, bool takesFrames)
{
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
    tapTakesFrames_ = takesFrames;
}

void FrameQueue::receiveLineError(std::uint32_t errorBits)
{
    std::unique_lock lock(mutex_);
    if (closed_) return;
    errors_ |= errorBits;
    if (errorBits & CE_FRAME) ++counters_.framingErrors;
    if (errorBits & (CE_OVERRUN | CE_RXOVER)) {
        ++counters_.overruns;
        openLostBytes_ = true;
    }
    // The byte that came with the error is in the open segment (the line
    // reports the error after it): that segment holds a bad slot.
    if (errorBits & (CE_FRAME | CE_RXPARITY)) openBadSlot_ = true;
    raise(EV_ERR);
    lock.unlock();
    changed_.notify_all();
}

void FrameQueue::markOpenSegmentLost()
{
    std::lock_guard lock(mutex_);
    if (!closed_) openLostBytes_ = true;
}

bool FrameQueue::inFrameSync() const
{
    std::lock_guard lock(mutex_);
    return openIsFrame_;
}

void FrameQueue::setEventMask(std::uint32_t mask)
{
    std::lock_guard lock(mutex_);
    eventMask_ = mask;
    pendingEvents_ = 0;
}

bool FrameQueue::waitEvent(std::uint32_t& event)
{
    std::unique_lock lock(mutex_);
    releaseFrameInHand();
    changed_.wait(lock, [&] { return unusable() || (pendingEvents_ & eventMask_) != 0; });
    if (unusable()) return false;
    event = pendingEvents_ & eventMask_;
    pendingEvents_ &= ~eventMask_;
    return true;
}

std::uint32_t FrameQueue::clearErrors()
{
    std::lock_guard lock(mutex_);
    const std::uint32_t word = errors_;
    errors_ = 0;
    return word;
}

bool FrameQueue::eventPending() const
{
    std::lock_guard lock(mutex_);
    return (pendingEvents_ & eventMask_) != 0;
}

void FrameQueue::releaseFrameInHand()
{
    if (haveInHand_ && inHandPos_ != inHand_.size()) changed_.notify_all();  // waitUntilFramesRead
    haveInHand_ = false;
    inHand_.clear();
    inHandPos_ = 0;
}

bool FrameQueue::takeReadyFrameIfNoneInHand()
{
    if (haveInHand_) return true;
    if (!ready_) return false;
    inHand_ = std::move(*ready_);
    ready_.reset();
    // The event that announced this frame has been served: a wait that
    // follows must block until the next frame, not find a stale event and
    // then an empty queue.
    pendingEvents_ &= ~EV_ERR;
    inHandPos_ = 0;
    haveInHand_ = true;
    return true;
}

void FrameQueue::waitUntilFramesRead()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return framesReadOut() || unusable(); });
}

bool FrameQueue::waitUntilFramesRead(std::chrono::steady_clock::duration limit)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return framesReadOut() || unusable(); });
    return framesReadOut();
}

bool FrameQueue::framesReadOut() const { return !ready_ && (!haveInHand_ || inHandPos_ == inHand_.size()); }

std::uint32_t FrameQueue::queueStatus()
{
    std::lock_guard lock(mutex_);
    if (!takeReadyFrameIfNoneInHand()) return 0;
    return static_cast<std::uint32_t>(inHand_.size() - inHandPos_);
}

void FrameQueue::setReadTimeouts(const COMMTIMEOUTS& timeouts)
{
    std::lock_guard lock(mutex_);
    timeouts_ = timeouts;
}

bool FrameQueue::readsReturnAtOnce() const
{
    return timeouts_.ReadIntervalTimeout == kReadIntervalReturnAtOnce && timeouts_.ReadTotalTimeoutConstant == 0 &&
           timeouts_.ReadTotalTimeoutMultiplier == 0;
}

bool FrameQueue::read(void* buffer, std::uint32_t toRead, std::uint32_t& read)
{
    read = 0;
    std::unique_lock lock(mutex_);
    if (unusable()) return false;
    if (toRead == 0) return true;

    if (!takeReadyFrameIfNoneInHand()) {
        if (readsReturnAtOnce()) return true;
        const auto total = std::chrono::milliseconds(
            std::uint64_t{timeouts_.ReadTotalTimeoutConstant} +
            std::uint64_t{timeouts_.ReadTotalTimeoutMultiplier} * toRead);
        const bool forever = timeouts_.ReadTotalTimeoutConstant == 0 &&
                             timeouts_.ReadTotalTimeoutMultiplier == 0;
        const auto generation = abortGeneration_;
        auto ready = [&] {
            return unusable() || generation != abortGeneration_ || ready_.has_value();
        };
        if (forever)
            changed_.wait(lock, ready);
        else
            changed_.wait_until(lock, Clock::now() + total, ready);
        if (unusable()) return false;
        if (!takeReadyFrameIfNoneInHand()) return true;  // timed out or aborted
    }

    const std::size_t available = inHand_.size() - inHandPos_;
    const std::size_t n = std::min<std::size_t>(toRead, available);
    std::memcpy(buffer, inHand_.data() + inHandPos_, n);
    inHandPos_ += n;
    read = static_cast<std::uint32_t>(n);
    if (n != 0 && inHandPos_ == inHand_.size()) changed_.notify_all();  // read out (waitUntilFramesRead)
    // A frame read out stays in hand (with nothing left) until the next
    // event wait: a later read of the same pass returns nothing rather than
    // the start of another frame.
    return true;
}

void FrameQueue::abortReads()
{
    std::lock_guard lock(mutex_);
    ++abortGeneration_;
    changed_.notify_all();
}

void FrameQueue::clear()
{
    std::lock_guard lock(mutex_);
    open_.clear();
    openIsFrame_ = false;
    openLostBytes_ = false;
    openBadSlot_ = false;
    ready_.reset();
    releaseFrameInHand();
    changed_.notify_all();  // waitUntilFramesRead
}

void FrameQueue::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void FrameQueue::setFailed(bool failed)
{
    std::lock_guard lock(mutex_);
    if (failed_ && !failed) {
        // The interface is back: what arrived before it went is no part of
        // any frame to come, so the next frame starts at a break.
        open_.clear();
        openIsFrame_ = false;
        openLostBytes_ = false;
        openBadSlot_ = false;
        ready_.reset();
        releaseFrameInHand();
        pendingEvents_ = 0;
        errors_ = 0;
    }
    failed_ = failed;
    changed_.notify_all();
}

std::uint64_t FrameQueue::framesClosed() const
{
    std::lock_guard lock(mutex_);
    return framesClosed_;
}

std::uint64_t FrameQueue::framesDropped() const
{
    std::lock_guard lock(mutex_);
    return counters_.framesDropped;
}

std::uint64_t FrameQueue::framesReplaced() const
{
    std::lock_guard lock(mutex_);
    return counters_.framesReplaced;
}

LineCounters FrameQueue::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

}  // namespace d2xx
