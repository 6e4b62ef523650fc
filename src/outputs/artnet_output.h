// ArtNetOutput: the Art-Net output's ArtDmx. Each start code 0 frame
// goes out as an ArtDmx (artnet_packet.h) as soon as it is read, to the
// output interface's subnet broadcast on port 6454 (or the --artnet-to
// address), with the sequence 1..255; a silent line gets the last levels
// again every 900 ms. ArtPollListener (artpoll_listener.h) answers polls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "artnet_packet.h"
#include "level_output.h"
#include "output_interface.h"
#include "udp_socket.h"

struct ArtNetOutputSettings {
    int portAddress = 0;
    std::optional<std::uint32_t> unicastTo;
    std::optional<std::string> interfaceName;
};

class ArtNetOutput : public LevelOutput {
public:
    ArtNetOutput(ArtNetOutputSettings settings, std::function<bool()> dmxGone);

    // Where the packets go (as the interface is now), for what the status says.
    std::string destination();

    // Where an ArtDmx goes: the unicast address, else the broadcast
    // address of `from`, else the limited broadcast (out of `from`).
    static std::uint32_t destinationFor(const std::optional<std::uint32_t>& unicastTo,
                                        const std::optional<Ipv4Interface>& from);

protected:
    bool sendLevels(const Levels& levels) override;

private:
    const ArtNetOutputSettings settings_;
    OutputInterface interface_;
    UdpSocket socket_;
    std::uint8_t sequence_ = 0;
};
