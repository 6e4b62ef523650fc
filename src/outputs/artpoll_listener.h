// ArtPollListener: the Art-Net output's ear on port 6454. It has no thread
// of its own: the bridge's timer calls drain() at each of its passes (at
// least every 100 ms), which reads what has arrived without waiting.
//
// Port 6454 is shared with the other Art-Net programs on this machine (OLA's
// Art-Net plugin, a console), which bind 0.0.0.0:6454. The kernel hands a
// datagram sent to one of this host's own addresses to one socket only
// (the one bound last among equals), but a broadcast to every socket whose
// address matches. So the listener never binds 0.0.0.0: it binds the
// broadcast addresses a poll is sent to, 255.255.255.255 and the subnet
// broadcast of the output interface (of every interface without
// --interface, looked up again every second), and never takes a datagram
// meant for another program here. A poll sent to this host's own address
// is not seen (controllers poll by broadcast).
//
// Each socket has a classic BPF filter, so the kernel drops, before it is
// queued or wakes anyone, everything but a poll: 14 to 1472 bytes starting
// with "Art-Net\0" and the OpCode 0x2000. Our own ArtDmx broadcasts and the
// other nodes' never reach this code.
//
// A poll that passes is answered with one ArtPollReply naming this node (its
// address, names, one DMX input port with its port-address), sent to the
// poller's address on port 6454, when
//   - it arrived on the output interface (any link without --interface;
//     IP_PKTINFO tells the arrival interface),
//   - it asks this node (the targeted mode: our port-address in its range),
//   - and the reply budget allows (kRepliesPerSecond a second, kReplyBurst
//     at once, for all pollers together); the rest are counted and dropped.
// An old protocol version is ignored and counted. One pass reads at most
// kMostPerPass datagrams.
//
// Thread safety: the counters from any thread; listen() and drain() from
// one thread at a time (the timer's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "artnet_packet.h"
#include "output_interface.h"
#include "reply_budget.h"
#include "udp_socket.h"

struct ArtPollAnswer {
    std::string shortName;
    std::string longName;
    int portAddress = 0;
    std::optional<std::string> interfaceName;
};

class ArtPollListener {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMostPerPass = 64;
    static constexpr int kRepliesPerSecond = 4;
    static constexpr int kReplyBurst = 4;
    static constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;

    // What becomes of a datagram that reached the listener.
    enum class Verdict {
        Answer,     // a poll for us, on our link
        NotAPoll,   // not a poll of version 14 or later
        OtherLink,  // a poll that came in by another interface than the output's
        NotAsked,   // a targeted poll whose range leaves our port-address out
    };
    // `link`: the output interface's index (0 while a named one is absent),
    // none when every link is ours.
    static Verdict judge(const std::uint8_t* data, std::size_t size, unsigned arrivalIndex,
                         std::optional<unsigned> link, int portAddress);

    // `receivingDmx`: whether frames are coming in now (GoodInput).
    ArtPollListener(ArtPollAnswer answer, std::function<bool()> receivingDmx);

    std::uint64_t pollsAnswered() const { return pollsAnswered_.load(std::memory_order_relaxed); }
    // Polls for us over the reply budget, dropped.
    std::uint64_t pollsDropped() const { return pollsDropped_.load(std::memory_order_relaxed); }
    // Polls not for us (another link, another range) and old versions.
    std::uint64_t ignored() const { return ignored_.load(std::memory_order_relaxed); }
    // False when port 6454 could not be listened on (said on stderr once).
    bool listening() const { return listening_.load(std::memory_order_relaxed); }

    // The reply to a poll, our address being `self`.
    artnet::PollReply replyFor(std::uint32_t self) const;

    // Starts listening on port 6454; false (said on stderr) when it cannot.
    bool listen();
    // Handles what has arrived since the last pass, waiting for nothing.
    void drain(Clock::time_point now = Clock::now());

    // The addresses listened on now (host byte order), for tests.
    std::vector<std::uint32_t> listenedOn() const;

private:
    struct Ear {
        std::uint32_t address;
        std::unique_ptr<UdpSocket> socket;
    };
    void listenWhereWanted(Clock::time_point now);
    bool open(std::uint32_t address);
    void handle(UdpSocket& socket, const std::uint8_t* data, const UdpSocket::Datagram& datagram,
                Clock::time_point now);

    const ArtPollAnswer answer_;
    const std::function<bool()> receivingDmx_;
    OutputInterface interface_;
    std::vector<Ear> ears_;
    std::set<std::uint32_t> refused_;  // addresses that could not be bound (said once)
    std::optional<Clock::time_point> lookedAt_;
    ReplyBudget budget_{kRepliesPerSecond, kReplyBurst};
    std::atomic<std::uint64_t> pollsAnswered_{0};
    std::atomic<std::uint64_t> pollsDropped_{0};
    std::atomic<std::uint64_t> ignored_{0};
    std::atomic<bool> listening_{false};
};
