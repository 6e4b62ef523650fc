// KVNSendThread: broadcasts the last received frame as the KVN datagram,
// one every 20 ms on a fixed schedule, through its host (worker_host.h: the
// window's universe field and socket, or headless mode's). In send-on-frame
// mode (level_feed.h) it sends each frame as soon as the receiver has read
// it instead, and repeats the last levels while no new frame comes.
//
// The datagrams go through one socket (one source port) for the sender's
// life; a send that fails closes it, and the next pass makes a new one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tthread.h"

// The first 9 bytes of every datagram, shared by every sender of the
// process: "KVDA", universe, 0x00, 0x01, then the slot count 512 big-endian.
extern std::uint8_t broadcastHeader[9];

class KVNSendThread : public TThread {
public:
    static constexpr auto kPeriod = std::chrono::milliseconds(20);
    using Datagram = std::array<std::uint8_t, 9 + 512>;  // header, then the 512 slots

    explicit KVNSendThread(bool CreateSuspended);

    // Datagrams handed to the network so far (for the status report). Any thread.
    std::uint64_t datagramsSent() const { return datagramsSent_.load(std::memory_order_relaxed); }
    // Datagrams the network refused (no route, interface down). Any thread.
    std::uint64_t sendFailures() const { return sendFailures_.load(std::memory_order_relaxed); }

protected:
    void Execute() override;

private:
    std::optional<std::int32_t> readUniverse();
    void send(const Datagram& datagram);
    void sendEveryPeriod(Datagram& datagram, std::int32_t universe);
    void sendEachFrame(Datagram& datagram, std::int32_t universe);

    std::atomic<std::uint64_t> datagramsSent_{0};
    std::atomic<std::uint64_t> sendFailures_{0};
};

// When the pass after the one due at `due` is due, that pass having ended at
// `now`. The schedule keeps its absolute 20 ms steps, so the rate does not
// drift with the time a send or a wake takes; a pass more than one period
// late takes the schedule up from `now` instead of sending a burst.
TThread::Clock::time_point nextSendDeadline(TThread::Clock::time_point due, TThread::Clock::time_point now);

// Send-on-frame mode: when the repeat after the one due at `due` is due, that
// repeat having been sent at `now`: every 20 ms on the same absolute steps,
// taken up from `now` after a stall.
TThread::Clock::time_point nextRepeatDeadline(TThread::Clock::time_point due, TThread::Clock::time_point now);
