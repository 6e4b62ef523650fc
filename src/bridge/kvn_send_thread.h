// KVNSendThread: broadcasts the last received frame as the KVN datagram,
// one every 20 ms on a fixed schedule, through its host (worker_host.h: its
// bridge, with the window's universe field or headless mode's). In
// send-on-frame mode each frame's datagram leaves as the line closes it
// (kvn_frame_sender.h), and this thread only repeats the last levels while
// no new frame comes.
//
// It is also its bridge's one timer: at each pass it services the
// connection's tap (frame_fan_out.h: the repeats, the sACN and Art-Net
// keep-alive and stream ends, the ArtPoll answers), so that no output needs
// a thread of its own.
//
// The datagrams go through the bridge's one socket (one source port) for
// the sender's life; a send that fails closes it, and the next pass makes a
// new one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "tthread.h"

class FrameFanOut;
class WorkerHost;

class KVNSendThread : public TThread {
public:
    static constexpr auto kPeriod = std::chrono::milliseconds(20);
    using Datagram = std::array<std::uint8_t, 9 + 512>;  // header, then the 512 slots

    KVNSendThread(bool CreateSuspended, WorkerHost& host);

    // Datagrams handed to the network so far (for the status report). Any thread.
    std::uint64_t datagramsSent() const;
    // Datagrams the network refused (no route, interface down). Any thread.
    std::uint64_t sendFailures() const;

protected:
    void Execute() override;

private:
    std::optional<std::int32_t> readUniverse();
    void writeHeader(std::int32_t universe);
    void send(const Datagram& datagram);
    void sendEveryPeriod(Datagram& datagram);
    void sendEachFrame(Datagram& datagram);

    WorkerHost& host_;
    // The first 9 bytes of this sender's datagrams: "KVDA", universe, 0x00,
    // 0x01, then the slot count 512 big-endian.
    std::array<std::uint8_t, 9> broadcastHeader{};
    const std::shared_ptr<FrameFanOut> fanOut_;  // this connection's tap, as the sender was made
    std::atomic<std::uint64_t> datagramsSent_{0};
    std::atomic<std::uint64_t> sendFailures_{0};
};

// When the pass after the one due at `due` is due, that pass having ended at
// `now`. The schedule keeps its absolute 20 ms steps, so the rate does not
// drift with the time a send or a wake takes; a pass more than one period
// late takes the schedule up from `now` instead of sending a burst.
TThread::Clock::time_point nextSendDeadline(TThread::Clock::time_point due, TThread::Clock::time_point now);
