// FrameFanOut: one connection's tap on its line. The driver calls frame()
// for every whole frame the line closes, on the thread that closed it
// (d2xx::FrameTap, frame_queue.h), so no frame is lost or mixed on the way
// out whatever the receiver does: a start code 0 frame's levels go at once
// to the KVN datagram in send-on-frame mode (kvn_frame_sender.h) and to the
// sACN and Art-Net outputs (standard_outputs.h), in the order the line
// closed them. Frames of another start code, and frames the line dropped
// (a lost byte, a framing error), reach none of them.
//
// A frame shorter than 512 slots leaves the slots beyond it at the levels
// before it, as the datagram always carries all 512.
//
// The bridge's one timer (KVNSendThread) calls service() at least every
// kLongestTimerWait, and sooner when due() says so: the KVN repeats, the
// outputs' keep-alive and the end of their streams, and the ArtPoll
// answers. Nothing here has a thread of its own.
//
// Thread safety: frame() from the line's thread; service() and due() from
// the timer's; stop() and the counters from any.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "frame_copy.h"
#include "kvn_frame_sender.h"
#include "standard_outputs.h"

class FrameFanOut {
public:
    using Clock = std::chrono::steady_clock;
    using Levels = std::array<std::uint8_t, 512>;
    static constexpr auto kLongestTimerWait = std::chrono::milliseconds(100);
    // An ArtPollReply says "receiving" while a frame came within this long.
    static constexpr auto kReceivingWindow = std::chrono::seconds(1);

    // `kvn`: the KVN datagram in send-on-frame mode, none otherwise.
    FrameFanOut(std::shared_ptr<KvnFrameSender> kvn, StandardOutputs outputs);

    // The tap: one whole frame, start code first.
    void frame(const std::uint8_t* data, std::size_t length);

    void service(Clock::time_point now);
    std::optional<Clock::time_point> due() const;
    // The outputs' streams ended; the KVN datagram no more sent on frames.
    void stop();

    const StandardOutputs& outputs() const { return outputs_; }
    KvnFrameSender* kvn() const { return kvn_.get(); }
    // Start code 0 frames handed on so far.
    std::uint64_t levelFrames() const { return levelFrames_.load(std::memory_order_relaxed); }
    // Every whole frame tapped, of any start code, and those whose start
    // code is not 0: the receiver's counts where the tap alone reads the
    // line (bridge.h).
    std::uint64_t framesTapped() const { return framesTapped_.load(std::memory_order_relaxed); }
    std::uint64_t otherStartCodes() const { return otherStartCodes_.load(std::memory_order_relaxed); }
    // The last frame tapped: its length (start code included) and start code;
    // 0 and 0 before the first.
    std::pair<int, int> lastFrame() const
    {
        const auto packed = lastFrame_.load(std::memory_order_relaxed);
        return {static_cast<int>(packed >> 8), static_cast<int>(packed & 0xFF)};
    }
    // The slots of the last start code 0 frame (any thread, see frame_copy.h).
    FrameCopy levelsCopy;
    // Whether a frame came within kReceivingWindow.
    bool receivingDmx() const;

private:
    const std::shared_ptr<KvnFrameSender> kvn_;
    const StandardOutputs outputs_;
    const std::vector<std::shared_ptr<LevelOutput>> levelOutputs_;  // outputs_'s, listed once
    // Held while a frame is handed on and while the streams end, so that no
    // frame tapped as the bridge stops starts a stream again after its end.
    std::mutex lineMutex_;
    bool stopped_ = false;  // under lineMutex_
    Levels levels_{};       // under lineMutex_
    std::atomic<std::uint64_t> levelFrames_{0};
    std::atomic<std::uint64_t> framesTapped_{0};
    std::atomic<std::uint64_t> otherStartCodes_{0};
    std::atomic<std::uint32_t> lastFrame_{0};  // length << 8 | start code
    std::atomic<Clock::rep> lastFrameAt_{0};
};
