// The lighting-network outputs beside the KVN datagram: sACN (E1.31) and
// Art-Net, each on only when its option asks (--sacn, --artnet). Without
// them nothing here runs and the KVN datagram goes out exactly as before.
//
// The choice is one bridge's (bridge_options.h). For each connection,
// makeStandardOutputs makes the outputs; they have no thread: the bridge's
// tap hands them every start code 0 frame (frame_fan_out.h) and its timer
// does their repeats, the end of their streams and the ArtPoll answers.
//
// Thread safety: the UI thread (the bridge's owner).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sacn_packet.h"

class ArtNetOutput;
class ArtPollListener;
class LevelOutput;
class SacnOutput;

struct StandardOutputChoice {
    std::optional<int> sacnUniverse;
    int sacnPriority = sacn::kDefaultPriority;
    std::optional<std::uint32_t> sacnTo;
    std::optional<int> artnetPortAddress;
    std::optional<std::uint32_t> artnetTo;
    std::string sourceName;   // as given, or made by defaultSourceName
    sacn::Cid cid{};          // the installation's, kept in the state folder
    std::optional<std::string> interfaceName;

    bool any() const { return sacnUniverse || artnetPortAddress; }
};

// "dmx2kvn on HOST" and " (INTERFACE)" when one is named, cut to 63 bytes.
std::string defaultSourceName(const std::string& host, const std::optional<std::string>& interfaceName);

// The installation's CID: kept in the state folder (stable_uuid.h), made
// the first time; a warning on stderr when it cannot be kept.
sacn::Cid installationCid();

struct StandardOutputs {
    std::shared_ptr<SacnOutput> sacn;
    std::shared_ptr<ArtNetOutput> artnet;
    std::shared_ptr<ArtPollListener> artpoll;

    // The outputs that send levels, in a fixed order (sACN, Art-Net).
    std::vector<std::shared_ptr<LevelOutput>> levelOutputs() const;
    // What each output sends and where, one phrase each ("sACN universe 1
    // to 239.255.0.1:5568"), as it stood when they were made; empty when
    // none is on.
    std::vector<std::string> description;
};

// The outputs `choice` asks for, for one connection: `dmxGone` says whether
// its interface is unplugged now, `receivingDmx` whether frames are coming
// in (an ArtPollReply's GoodInput). The ArtPoll listener is listening.
StandardOutputs makeStandardOutputs(const StandardOutputChoice& choice, std::function<bool()> dmxGone,
                                    std::function<bool()> receivingDmx);
