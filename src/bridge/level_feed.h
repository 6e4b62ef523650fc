// Send-on-frame mode (--send-on-frame): the receiver hands the levels of
// every frame it reads to the sender at once, and the sender broadcasts
// each of them as it comes, instead of the last frame every 20 ms.
//
// The same hand-off feeds the sACN and Art-Net outputs (standard_outputs.h):
// the receiver pushes every start code 0 frame to each feed it was given, in
// any mode; each output takes from a feed of its own.
//
// LevelFeed is that hand-off: a queue of the 512 levels after each frame
// (a frame shorter than 512 slots leaves the slots beyond it at the levels
// before it, as the datagram always carries them), oldest first. The
// receiver never waits for the sender: pushing copies 512 bytes under a
// lock the sender holds only to copy them out, and wakes the sender after
// releasing it. Should the sender fall a whole queue behind (a machine
// stalled for a long while), the oldest frames give way and are
// counted; frames are never mixed.
//
// The repeat rule: a new frame is sent as soon as it is read; when no new
// frame has been read for kFirstRepeat (40 ms) after the last one sent, the
// last levels are sent again, and again every kRepeatPeriod (20 ms, the
// usual cycle) until a new frame comes. Frames arriving 25 to 44 times a
// second (every 40 to 23 ms) are therefore sent as they come with no repeat
// between them (25 to 44 datagrams a second, up to 50 when frames come a
// little slower than 25 a second), and a silent line still gets the usual
// 50 datagrams a second.
//
// Thread safety: push() from the receiver's thread, take() from the
// sender's; the rest from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

class LevelFeed {
public:
    static constexpr std::size_t kSlots = 512;
    // Frames: almost 6 s of full frames (44 a second), 0.3 s of the shortest
    // (830 a second).
    static constexpr std::size_t kDepth = 256;
    static constexpr auto kFirstRepeat = std::chrono::milliseconds(40);
    static constexpr auto kRepeatPeriod = std::chrono::milliseconds(20);
    using Levels = std::array<std::uint8_t, kSlots>;
    using Clock = std::chrono::steady_clock;

    // Receiver: the frame just read, its first `count` slots (start code not
    // included).
    void push(const std::uint8_t* slots, std::size_t count)
    {
        if (count > kSlots) count = kSlots;
        {
            std::lock_guard lock(mutex_);
            if (!ring_) ring_ = std::make_unique<std::array<Levels, kDepth>>();
            std::memcpy(levels_.data(), slots, count);
            if (queued_ == kDepth) {
                first_ = (first_ + 1) % kDepth;
                --queued_;
                overwritten_.fetch_add(1, std::memory_order_relaxed);
            }
            (*ring_)[(first_ + queued_) % kDepth] = levels_;
            ++queued_;
        }
        arrived_.notify_one();
    }

    // Sender: the oldest frame not yet taken, waiting for one until
    // `deadline`. False when none came by then.
    bool take(Levels& out, Clock::time_point deadline)
    {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_until(lock, deadline, [&] { return queued_ != 0; })) return false;
        out = (*ring_)[first_];
        first_ = (first_ + 1) % kDepth;
        --queued_;
        return true;
    }

    // Frames that gave way to newer ones before the sender took them.
    std::uint64_t overwritten() const { return overwritten_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    Levels levels_{};
    std::unique_ptr<std::array<Levels, kDepth>> ring_;  // made at the first frame
    std::size_t first_ = 0;
    std::size_t queued_ = 0;
    std::atomic<std::uint64_t> overwritten_{0};
};

// Whether the program runs in send-on-frame mode. Set once by the entry
// steps (or a test) before any worker starts; read by the receiver and the
// sender when they start.
namespace level_feed_detail {
inline std::atomic<bool>& sendOnFrame()
{
    static std::atomic<bool> on{false};
    return on;
}
}  // namespace level_feed_detail

inline void sendEveryFrame(bool on) { level_feed_detail::sendOnFrame().store(on); }
inline bool sendingEveryFrame() { return level_feed_detail::sendOnFrame().load(); }
