// ArtPollListener: the Art-Net output's ear on port 6454. It has no thread
// of its own: the bridge's timer calls drain() at each of its passes (at
// least every 100 ms), which reads what has arrived without waiting. It
// answers each
// ArtPoll with one ArtPollReply naming this node (its address, names, one
// DMX input port with its port-address), sent to the poller's address on
// port 6454; everything else received there (other nodes' ArtDmx and
// replies, our own broadcasts, short, oversize, foreign or old packets) is
// ignored and counted. Nothing it receives can stall it: a datagram is read
// whole or cut at kLongestPacket, classified (artnet::classify) and done,
// and one pass reads at most kMostPerPass of them.
//
// The socket is shared (SO_REUSEADDR, SO_REUSEPORT) so another node on the
// same host (OLA's Art-Net plugin) can listen on 6454 too.
//
// Thread safety: the counters from any thread; listen() and drain() from
// one thread at a time (the timer's).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "artnet_packet.h"
#include "output_interface.h"
#include "udp_socket.h"

struct ArtPollAnswer {
    std::string shortName;
    std::string longName;
    int portAddress = 0;
    std::optional<std::string> interfaceName;
};

class ArtPollListener {
public:
    static constexpr int kMostPerPass = 64;

    // `receivingDmx`: whether frames are coming in now (GoodInput).
    ArtPollListener(ArtPollAnswer answer, std::function<bool()> receivingDmx);

    std::uint64_t pollsAnswered() const { return pollsAnswered_.load(std::memory_order_relaxed); }
    std::uint64_t ignored() const { return ignored_.load(std::memory_order_relaxed); }
    // False when port 6454 could not be listened on (said on stderr once).
    bool listening() const { return listening_.load(std::memory_order_relaxed); }

    // The reply to a poll, our address being `self`.
    artnet::PollReply replyFor(std::uint32_t self) const;

    // Starts listening on port 6454; false (said on stderr) when it cannot.
    bool listen();
    // Handles what has arrived since the last pass, waiting for nothing.
    void drain();

private:
    void handle(const std::uint8_t* data, std::size_t size, std::uint32_t from);

    const ArtPollAnswer answer_;
    const std::function<bool()> receivingDmx_;
    OutputInterface interface_;
    UdpSocket socket_;
    std::atomic<std::uint64_t> pollsAnswered_{0};
    std::atomic<std::uint64_t> ignored_{0};
    std::atomic<bool> listening_{false};
};
