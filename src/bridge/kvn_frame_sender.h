// KvnFrameSender: send-on-frame mode (--send-on-frame) for the KVN datagram.
// The bridge's tap hands it every start code 0 frame's levels on the thread
// that closed the frame, and it broadcasts each at once; the bridge's one
// timer (KVNSendThread in this mode) calls service() to repeat the last
// levels while no new frame comes.
//
// The repeat rule: when no new frame has come for kFirstRepeat (40 ms)
// after the last one sent, the last levels go out again, and again every
// kRepeatPeriod (20 ms, the usual cycle) until a new frame comes. Frames
// arriving 25 to 44 times a second are therefore sent as they come with no
// repeat between them, and a silent line still gets the usual 50 datagrams
// a second.
//
// Nothing is sent until arm() gives the universe (the sender reads it when
// it starts, through the window's event loop): frames tapped before are
// kept, kPendingDepth at most (the oldest give way), and sent in order at
// arm(). Before any frame the levels are those the sender had.
//
// Thread safety: every member from any thread; one mutex keeps a frame and
// a repeat from interleaving, so datagrams leave in the order of the frames.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

class KvnFrameSender {
public:
    using Clock = std::chrono::steady_clock;
    using Levels = std::array<std::uint8_t, 512>;
    using Datagram = std::array<std::uint8_t, 9 + 512>;
    static constexpr auto kFirstRepeat = std::chrono::milliseconds(40);
    static constexpr auto kRepeatPeriod = std::chrono::milliseconds(20);
    // Almost 6 s of full frames, 0.3 s of the shortest.
    static constexpr std::size_t kPendingDepth = 256;

    // `broadcast`: sends one datagram, true when the network took it.
    explicit KvnFrameSender(std::function<bool(const Datagram&)> broadcast);

    // The datagrams' header is ready (`header`: its first 9 bytes); the
    // repeats start from `levels` at once.
    void arm(const std::array<std::uint8_t, 9>& header, const Levels& levels, Clock::time_point now);
    // Nothing more is sent.
    void disarm();

    // The tap: a new frame's levels, sent at once.
    void frame(const Levels& levels, Clock::time_point now);
    // The timer: the last levels again when a repeat is due.
    void service(Clock::time_point now);
    // When the next repeat is due; none while not armed.
    std::optional<Clock::time_point> due() const;

    std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }

private:
    void sendLocked();

    const std::function<bool(const Datagram&)> broadcast_;
    mutable std::mutex mutex_;
    Datagram datagram_{};
    bool armed_ = false;
    bool framed_ = false;            // a frame has been tapped
    std::deque<Levels> pending_;     // frames tapped before arm()
    Clock::time_point repeatDue_{};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> failures_{0};
};

// When the repeat after the one due at `due` is due, that repeat having
// been sent at `now`: every 20 ms on the same absolute steps, taken up from
// `now` after a stall.
KvnFrameSender::Clock::time_point nextRepeatDeadline(KvnFrameSender::Clock::time_point due,
                                                     KvnFrameSender::Clock::time_point now);
