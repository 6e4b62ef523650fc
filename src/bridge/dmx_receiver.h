// TDmxReceiver: the thread that turns the interface's line events into DMX
// frames, has each frame shown by its host (the window: ShowFrame) and keeps
// a copy for the sender. Its host (worker_host.h) is its bridge, given when
// it is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "d2xx.h"
#include "frame_copy.h"
#include "tthread.h"

class WorkerHost;

// Thread safety: slotData, startCode, startCodeCopy and frameLength are
// written by the receiver thread and read by ShowFrame on the UI thread only
// while the receiver waits for it in Synchronize. frameCopy may be read by
// any thread at any time (see frame_copy.h), and so may the counters.
class TDmxReceiver : public TThread {
public:
    TDmxReceiver(bool CreateSuspended, WorkerHost& host);

    std::uint8_t slotData[512]{};
    std::uint8_t startCode = 0;
    d2xx::Handle deviceHandle = d2xx::INVALID_HANDLE_VALUE;
    FrameCopy frameCopy;            // slots of the last frame with start code 0 (levels)
    std::uint8_t startCodeCopy = 0;  // start code of the last frame read, whatever it is
    std::int32_t frameLength = 0;    // bytes of the last frame actually read, start code included

    // Puts the last frame on the window; runs on the UI thread.
    void ShowFrame();

    // Frames read so far (for the status report, the benchmark and tests),
    // and of those, frames whose start code is not 0 (not levels).
    std::uint64_t framesRead() const { return framesRead_.load(std::memory_order_relaxed); }
    std::uint64_t otherStartCodes() const { return otherStartCodes_.load(std::memory_order_relaxed); }

protected:
    void Execute() override;

private:
    void backOff();
    void readFrame();

    WorkerHost& host_;
    // The error word read by this receiver's last error query.
    std::uint32_t lastLineErrors = 0;
    std::atomic<std::uint64_t> framesRead_{0};
    std::atomic<std::uint64_t> otherStartCodes_{0};
    int failedWaits_ = 0;
};
