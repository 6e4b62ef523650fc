// TDmxReceiver: the thread that turns the interface's line events into DMX
// frames, has each frame shown by its host (the window: ShowFrame) and keeps
// a copy for the sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "d2xx.h"
#include "frame_copy.h"
#include "level_feed.h"
#include "tthread.h"

// The error word read by the last error query of any receiver.
extern std::atomic<std::uint32_t> lastLineErrors;

// Thread safety: slotData, startCode, startCodeCopy and frameLength are
// written by the receiver thread and read by ShowFrame on the UI thread only
// while the receiver waits for it in Synchronize. frameCopy may be read by
// any thread at any time (see frame_copy.h), and so may the counters;
// levelFeed is taken from by the sender (see level_feed.h).
class TDmxReceiver : public TThread {
public:
    explicit TDmxReceiver(bool CreateSuspended);

    std::uint8_t slotData[512]{};
    std::uint8_t startCode = 0;
    d2xx::Handle deviceHandle = d2xx::INVALID_HANDLE_VALUE;
    FrameCopy frameCopy;            // slots of the last frame with start code 0 (levels)
    LevelFeed levelFeed;            // send-on-frame mode: the levels of every such frame, for the sender
    std::uint8_t startCodeCopy = 0;  // start code of the last frame read, whatever it is
    std::int32_t frameLength = 0;    // bytes of the last frame actually read, start code included

    // Another consumer of every start code 0 frame's levels (a lighting-
    // network output: standard_outputs.h), beside the KVN sender's
    // levelFeed. Before Start only.
    void addLevelFeed(std::shared_ptr<LevelFeed> feed) { moreFeeds_.push_back(std::move(feed)); }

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

    std::atomic<std::uint64_t> framesRead_{0};
    std::atomic<std::uint64_t> otherStartCodes_{0};
    int failedWaits_ = 0;
    std::vector<std::shared_ptr<LevelFeed>> moreFeeds_;
    bool feedsSender_ = false;  // send-on-frame mode, as it was when the thread started
};
