// LevelOutputThread: what the sACN and Art-Net senders share. It takes
// every start code 0 frame from its own LevelFeed (level_feed.h: the
// receiver hands each frame to every feed as it reads it), sends it at
// once, and repeats the last levels by its KeepAlive rule while no frame
// comes. Nothing is sent before the first frame.
//
// When the DMX interface has been gone for kGoneForGood, or when the thread
// is asked to stop, the stream ends (endStream: sACN's stream-terminated
// packets) and nothing more is sent until a new frame comes.
//
// Thread safety: the counters from any thread; the rest is the thread's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "keep_alive.h"
#include "level_feed.h"
#include "tthread.h"

class LevelOutputThread : public TThread {
public:
    static constexpr auto kGoneForGood = std::chrono::seconds(3);
    // The longest wait before a stop request is seen.
    static constexpr auto kStopLatency = std::chrono::milliseconds(100);

    // `dmxGone`: whether the DMX interface is unplugged now (none: never).
    LevelOutputThread(std::shared_ptr<LevelFeed> feed, int quickRepeats, std::function<bool()> dmxGone);

    std::uint64_t packetsSent() const { return packetsSent_.load(std::memory_order_relaxed); }
    std::uint64_t sendFailures() const { return sendFailures_.load(std::memory_order_relaxed); }

protected:
    void Execute() override;
    // One packet of `levels`; true when the network took it.
    virtual bool sendLevels(const LevelFeed::Levels& levels) = 0;
    // The stream's last packets, after the last levels were `levels`.
    virtual void endStream(const LevelFeed::Levels& levels) { (void)levels; }
    void counted(bool sent);

private:
    const std::shared_ptr<LevelFeed> feed_;
    KeepAlive keepAlive_;
    const std::function<bool()> dmxGone_;
    std::atomic<std::uint64_t> packetsSent_{0};
    std::atomic<std::uint64_t> sendFailures_{0};
};
