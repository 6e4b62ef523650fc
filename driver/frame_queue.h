// The receive queue and line events of one open DMX interface.
//
// Every backend feeds one of these from its line (bytes, breaks, line-status
// errors) and answers the receive-side driver calls from it, so that the
// receiver, which reads "queue count" bytes after each line event, always
// gets exactly one DMX frame: its start code and its own slots.
//
// Semantics
//
//  * Segments. Bytes arriving on the line go into the open segment. A break
//    closes it. A segment that began at a break is a frame; the bytes before
//    the first break seen since the device was opened (or since its receive
//    queue was cleared) began mid-frame and are dropped at that break. A
//    break is not a byte in the queue.
//  * Lost bytes. A segment during which bytes were lost (an overrun or
//    receive-overflow error reported by the line, or the queue's own
//    overflow, see Capacity) is not a frame either: every slot after the gap
//    would be shifted. Its break drops it and counts it as closed and
//    dropped; it never becomes the ready frame. The error bits still reach
//    the error word.
//  * Bad slots. A framing or parity error without a break is reported by
//    the line after the byte that came with it, so that byte is in the open
//    segment: a slot no transmitter sent (line noise in the mark between
//    frames, or a slot hit by noise). That segment is not a frame either,
//    exactly as with lost bytes: its break drops it and counts it, it is
//    never read, and CE_FRAME or CE_RXPARITY still reaches the error word.
//    The framing error that comes with a break is the break's own (the line
//    reports a break as one event, receiveBreak) and marks no slot.
//  * Events. A break that closes a frame records CE_BREAK | CE_FRAME in the
//    error word and raises EV_ERR. A break that closes no frame (the first
//    one, one right after another, or one that drops a frame with lost bytes
//    or a bad slot) records the same bits but raises no event. A framing,
//    parity or overrun error without a break records its bit and raises
//    EV_ERR; it closes no segment, so a reader it wakes finds no frame of
//    the segment it marked: its reads take (or wait for) the next frame a
//    break makes ready. Events do not count up: several before a wait make
//    one wake-up. setCommMask drops pending events, and so does taking the
//    ready frame in hand (the event announced it).
//  * The ready frame. A closed frame becomes the ready frame. If an earlier
//    ready frame was never taken, the newer one replaces it (counted as
//    replaced, not as dropped, and with no error bit: no byte was lost on
//    the line), so a reader that fell behind catches up with the newest
//    frame at once and its lag never grows.
//  * The frame in hand: one pass, one frame. getQueueStatus takes the ready
//    frame in hand (unless one is in hand already) and reports how many of
//    its bytes are unread; 0 when there is none. readFile reads from the
//    frame in hand (taking the ready frame, or waiting up to the read
//    time-out for one, when none is in hand) and never reads past its end:
//    it returns fewer bytes instead of joining the next frame. A frame in
//    hand stays in hand until the next waitCommEvent, even when read out, so
//    the reads between two event waits (one pass of the receiver) never
//    reach into a second frame: once the frame is read out, reads return
//    nothing at once and the count is 0. The wait drops the unread rest.
//  * Read time-outs. ReadTotalTimeoutConstant plus ReadTotalTimeoutMultiplier
//    times the bytes asked for bounds the wait for a ready frame; both 0
//    wait for ever, except with ReadIntervalTimeout MAXDWORD
//    (kReadIntervalReturnAtOnce): then a read never waits.
//  * Capacity. The open segment holds at most `segmentCapacity` bytes; beyond
//    that the oldest bytes are dropped, CE_RXOVER is recorded and the frame
//    is dropped at its break (see Lost bytes). With the ready frame and the
//    frame in hand, the queue never holds more than three segments.
//  * clearErrors returns the error word (every bit recorded since the last
//    call) and clears it.
//  * abortReads (PURGE_RXABORT) makes blocked reads return at once; clear
//    (PURGE_RXCLEAR) empties the queue and drops the line's frame sync.
//  * The frame tap. Every frame that becomes the ready frame is also handed
//    to the tap (setFrameTap), whole, on the line's thread once the lock is
//    released: so every whole frame reaches it in order, whether or not a
//    reader takes it (a reader that fell behind skips frames; the tap never
//    does). A tap that takes the frames (no reader at all) gets them alone.
//  * Counters (LineCounters): every break; every framing error reported
//    without a break; every loss of bytes (an overrun or receive-overflow
//    report from the line, or the open segment outgrowing its capacity, once
//    per segment); every frame dropped (for lost bytes or a bad slot); every
//    frame replaced by a newer one before it was taken. They only grow, and
//    clear() leaves them as they are.
//  * close() and setFailed(true) (the interface went away) make blocked and
//    later waits and reads fail at once. A closed queue stays closed.
//    setFailed(false) (the interface is back) makes the queue usable again,
//    as freshly opened: empty, without frame sync (bytes before the next
//    break are dropped), no event pending, the error word clear; the event
//    mask and read time-outs stay as set.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the state. The line side is meant for one thread (the backend's),
// the driver side for one reader (the receiver); waitEvent and read block
// that reader only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "d2xx.h"

namespace d2xx {

class FrameQueue {
public:
    // ReadIntervalTimeout MAXDWORD with no total time-out: reads never wait.
    static constexpr std::uint32_t kReadIntervalReturnAtOnce = 0xFFFFFFFF;

    explicit FrameQueue(std::size_t segmentCapacity = 1024);

    // Line side.
    void receiveBytes(const std::uint8_t* data, std::size_t count);
    void receiveBreak();
    // After the byte it came with (see Bad slots).
    void receiveLineError(std::uint32_t errorBits);
    // The open segment lost bytes in a loss receiveLineError has already
    // reported and counted: it will not be a frame, and nothing is counted,
    // recorded or raised again.
    void markOpenSegmentLost();
    bool inFrameSync() const;
    // Every whole frame (one that becomes the ready frame) also goes to
    // `tap`, on the thread of receiveBreak, after the lock is released, in
    // the order the line closed them; none: no tap. With `takesFrames` the
    // tap is the only reader: whole frames go to it alone, none becomes the
    // ready frame and none raises an event, so none is counted as replaced.
    void setFrameTap(std::shared_ptr<const FrameTap> tap, bool takesFrames = false);

    // Driver side.
    void setEventMask(std::uint32_t mask);
    bool waitEvent(std::uint32_t& event);
    std::uint32_t clearErrors();
    std::uint32_t queueStatus();
    void setReadTimeouts(const COMMTIMEOUTS& timeouts);
    bool read(void* buffer, std::uint32_t toRead, std::uint32_t& read);
    void abortReads();
    void clear();
    void close();
    void setFailed(bool failed);

    // For a line that goes only as fast as its reader (a capture replayed
    // fast): waits until every frame closed is read out (or cleared, or
    // passed over by the reader's next event wait), or the queue is closed
    // or failed.
    void waitUntilFramesRead();
    // The same, for at most `limit` (a line at its own timing whose end must
    // not come before its last frame is read, nor wait for ever on a reader
    // that reads nothing). True when every frame closed has been read.
    bool waitUntilFramesRead(std::chrono::steady_clock::duration limit);

    // For tests, benchmarks and the fuzzer: a waitEvent now would return at
    // once.
    bool eventPending() const;
    // Counters for tests and benchmarks. Every frame closed is either taken
    // in hand, dropped, replaced, or the ready frame.
    std::uint64_t framesClosed() const;
    std::uint64_t framesDropped() const;
    std::uint64_t framesReplaced() const;
    // The line's counts since this queue was made, for the status report.
    LineCounters counters() const;

private:
    using Clock = std::chrono::steady_clock;
    bool unusable() const { return closed_ || failed_; }
    bool framesReadOut() const;  // under mutex_: no ready frame, and the one in hand read out
    bool takeReadyFrameIfNoneInHand();
    void releaseFrameInHand();
    bool readsReturnAtOnce() const;
    void raise(std::uint32_t event);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const std::size_t segmentCapacity_;

    std::vector<std::uint8_t> open_;
    bool openIsFrame_ = false;  // the open segment began at a break
    bool openLostBytes_ = false;  // bytes were lost since the open segment began
    bool openBadSlot_ = false;    // a byte of the open segment came with a framing or parity error
    std::optional<std::vector<std::uint8_t>> ready_;
    std::vector<std::uint8_t> inHand_;
    std::size_t inHandPos_ = 0;
    bool haveInHand_ = false;

    std::uint32_t errors_ = 0;
    std::uint32_t eventMask_ = 0;
    std::uint32_t pendingEvents_ = 0;
    std::uint64_t abortGeneration_ = 0;
    COMMTIMEOUTS timeouts_{};
    bool closed_ = false;
    bool failed_ = false;
    std::uint64_t framesClosed_ = 0;
    LineCounters counters_;
    std::shared_ptr<const FrameTap> tap_;
    bool tapTakesFrames_ = false;
    std::vector<std::uint8_t> tapped_;  // the line side's copy of the frame for the tap
};

}  // namespace d2xx
