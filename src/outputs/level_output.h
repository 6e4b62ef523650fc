// LevelOutput: what the sACN and Art-Net outputs share. They have no thread
// of their own: the bridge hands each one every start code 0 frame's levels
// on the thread that closed the frame (sendFrame: the packet goes out at
// once), and the bridge's one timer calls service() so that the last levels
// are repeated by the output's KeepAlive rule while no frame comes, and the
// stream ends when the DMX interface has been gone for kGoneForGood.
// Nothing is sent before the first frame.
//
// On stop() (the bridge stops) the stream ends (endStream: sACN's
// stream-terminated packets) and nothing more is sent until a new frame
// comes.
//
// Thread safety: every member from any thread; one mutex keeps a frame, a
// repeat and the end of the stream from interleaving, so the packets of one
// output leave in order with their sequence numbers stepping.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "keep_alive.h"

class LevelOutput {
public:
    using Clock = std::chrono::steady_clock;
    using Levels = std::array<std::uint8_t, 512>;
    static constexpr auto kGoneForGood = std::chrono::seconds(3);

    // `dmxGone`: whether the DMX interface is unplugged now (none: never).
    LevelOutput(int quickRepeats, std::function<bool()> dmxGone);
    virtual ~LevelOutput() = default;
    LevelOutput(const LevelOutput&) = delete;
    LevelOutput& operator=(const LevelOutput&) = delete;

    // A new frame's levels, sent at once.
    void sendFrame(const Levels& levels, Clock::time_point now);
    // The timer's pass: the last levels again when a repeat is due; the end
    // of the stream once the DMX interface has been gone for kGoneForGood.
    void service(Clock::time_point now);
    // When service() has something to do next; none while not streaming.
    std::optional<Clock::time_point> due() const;
    // Ends the stream, if one is going.
    void stop();

    std::uint64_t packetsSent() const { return packetsSent_.load(std::memory_order_relaxed); }
    std::uint64_t sendFailures() const { return sendFailures_.load(std::memory_order_relaxed); }

protected:
    // One packet of `levels`; true when the network took it. Under the lock.
    virtual bool sendLevels(const Levels& levels) = 0;
    // The stream's last packets, after the last levels were `levels`.
    virtual void endStream(const Levels& levels) { (void)levels; }
    // At each of the timer's passes while the stream goes (after a repeat,
    // if one was due), for what the output sends on its own clock. Under
    // the lock.
    virtual void whileStreaming(Clock::time_point now) { (void)now; }
    void counted(bool sent);

private:
    // How often the interface is looked at while streaming.
    static constexpr auto kGoneCheck = std::chrono::milliseconds(100);

    const std::function<bool()> dmxGone_;
    mutable std::mutex mutex_;
    Levels levels_{};
    KeepAlive keepAlive_;
    bool streaming_ = false;  // levels went out and the stream has not ended
    std::optional<Clock::time_point> goneSince_;
    std::atomic<std::uint64_t> packetsSent_{0};
    std::atomic<std::uint64_t> sendFailures_{0};
};
