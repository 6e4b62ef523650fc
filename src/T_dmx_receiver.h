// TDmxReceiver: the thread that turns the interface's line events into DMX
// frames, shows each frame in the window and keeps a copy for the sender.
#pragma once

#include <atomic>
#include <cstdint>

#include "d2xx.h"
#include "frame_copy.h"
#include "tthread.h"

// The error word read by the last error query of any receiver.
extern std::atomic<std::uint32_t> lastLineErrors;

class TDmxReceiver : public TThread {
public:
    explicit TDmxReceiver(bool CreateSuspended);

    std::uint8_t slotData[512]{};
    std::uint8_t startCode = 0;
    d2xx::Handle deviceHandle = d2xx::INVALID_HANDLE_VALUE;
    FrameCopy frameCopy;
    std::uint8_t startCodeCopy = 0;
    std::int32_t frameLength = 0;

    // Puts the last frame on the window; runs on the UI thread.
    void ShowFrame();

    // Frames read so far (for the benchmark and tests).
    std::uint64_t framesRead() const { return framesRead_.load(std::memory_order_relaxed); }

protected:
    void Execute() override;

private:
    void backOff();
    void readFrame();

    std::atomic<std::uint64_t> framesRead_{0};
    int failedWaits_ = 0;
};
