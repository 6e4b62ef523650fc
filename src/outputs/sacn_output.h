// SacnOutput: the sACN (E1.31) output. Each start code 0 frame goes out
// as a data packet (sacn_packet.h) as soon as the line closes it, to the universe's
// multicast group on port 5568 out of the output interface (or to the
// --sacn-to address), with the sequence number counting every packet of the
// universe. A silent line keeps the stream alive (keep_alive.h: three
// packets of the same levels, then one every 900 ms). When the bridge stops
// or the DMX interface is gone for good, three packets with the
// stream-terminated option end the stream, so receivers let go of the
// universe at once instead of after their time-out.
//
// While the stream goes, the bridge's timer also sends a universe discovery
// packet (sacn_packet.h) every 10 s, from the same CID and name, listing
// the universe: at the stream's first timer pass, then every
// sacn::kDiscoveryInterval; the end of the stream ends them too. It goes
// to the discovery group 239.255.250.214 (or the --sacn-to address).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "level_output.h"
#include "output_interface.h"
#include "sacn_packet.h"
#include "udp_socket.h"

struct SacnOutputSettings {
    int universe = sacn::kFirstUniverse;
    int priority = sacn::kDefaultPriority;
    std::optional<std::uint32_t> unicastTo;
    std::string sourceName;
    sacn::Cid cid{};
    std::optional<std::string> interfaceName;
};

class SacnOutput : public LevelOutput {
public:
    static constexpr int kTerminationPackets = 3;
    static constexpr int kMulticastTtl = 8;  // a show network's few routers, never the world

    SacnOutput(SacnOutputSettings settings, std::function<bool()> dmxGone);

    // Where the packets go, for what the status says.
    std::string destination() const;
    std::uint64_t discoverySent() const { return discoverySent_.load(std::memory_order_relaxed); }

protected:
    bool sendLevels(const Levels& levels) override;
    void endStream(const Levels& levels) override;
    void whileStreaming(Clock::time_point now) override;

private:
    bool send(const Levels& levels, bool terminated);
    bool sendTo(std::uint32_t to, const std::uint8_t* data, std::size_t size);

    const SacnOutputSettings settings_;
    OutputInterface interface_;
    UdpSocket socket_;
    unsigned multicastIndex_ = ~0u;  // the interface the socket's multicast leaves by
    std::uint8_t sequence_ = 0;
    std::optional<Clock::time_point> discoveredAt_;  // the last discovery packet of this stream
    std::atomic<std::uint64_t> discoverySent_{0};
};
