// The receive side of a device that feeds a FrameQueue (frame_queue.h).
//
// Every backend's device answers the receive-side driver calls the same way:
// the read time-outs, the event mask, the event wait, the error word, the
// queue count, the reads, the line's counts and a receive purge all go to
// its queue. QueueDevice does that once; a backend's device derives from it,
// feeds queue() from its line, and answers the line calls (getCommState,
// setCommState, escapeCommFunction, close) itself.
//
// Hooks: usable() says whether the device may be used (neither closed nor
// gone); admit() is asked at the start of each receive-side call and fails
// it when false (getQueueStatus then returns IO_ERROR). purgeBuffers() does
// the device's own part of a purge that clears a buffer.
//
// Thread safety: as Device (d2xx.h): every method may be called from any
// thread, and close() may run while another thread is blocked in
// waitCommEvent or readFile. The queue guards itself; usable(), admit() and
// purgeBuffers() must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "d2xx.h"
#include "frame_queue.h"

namespace d2xx {

class QueueDevice : public Device {
public:
    // The receive-side calls, as admit() is asked about them.
    enum class ReceiveCall { SetCommTimeouts, SetCommMask, WaitCommEvent, ClearCommError, GetQueueStatus, ReadFile, PurgeComm };

    bool purgeComm(std::uint32_t mask) override;
    bool setCommTimeouts(const COMMTIMEOUTS& timeouts) override;
    bool setCommMask(std::uint32_t mask) override;
    bool waitCommEvent(std::uint32_t& event) override;
    bool clearCommError(std::uint32_t& errors, COMSTAT* stat) override;
    Status getQueueStatus(std::uint32_t& count) override;
    bool readFile(void* buffer, std::uint32_t toRead, std::uint32_t& read) override;
    bool lineCounters(LineCounters& counters) override;
    bool setFrameTap(std::shared_ptr<const FrameTap> tap, bool takesFrames = false) override;

protected:
    explicit QueueDevice(std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>());

    FrameQueue& queue() const { return *queue_; }

    // Neither closed nor gone. The default: always.
    virtual bool usable() const { return true; }
    // Whether `call` may go ahead; `argument` is its mask, the byte count of
    // a read, or the read time-out constant, 0 where there is none. The
    // default asks usable(), except for a wait and a read: the queue makes
    // those fail at once when the device is closed or gone, and wakes them
    // when that happens while they block.
    virtual bool admit(ReceiveCall call, std::uint32_t argument);
    // A purge with PURGE_RXCLEAR or PURGE_TXCLEAR in `mask`, after admit()
    // and PURGE_RXABORT: the device's own buffers purged and, for
    // PURGE_RXCLEAR, the queue cleared. The default clears the queue only.
    virtual bool purgeBuffers(std::uint32_t mask);

private:
    const std::shared_ptr<FrameQueue> queue_;
};

}  // namespace d2xx
