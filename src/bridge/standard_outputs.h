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
    sacn::Cid cid{};          // null: the bridge's own, kept in the state folder (bridgeCid)
    std::optional<std::string> interfaceName;

    bool any() const { return sacnUniverse || artnetPortAddress; }
};

// "dmx2kvn on HOST" and " (INTERFACE)" when one is named, cut to 63 bytes.
std::string defaultSourceName(const std::string& host, const std::optional<std::string>& interfaceName);

// How a bridge is known, for the CID it keeps: the name of the file in the
// state folder that holds it.
//  - run as the service dmx2kvn@NAME (the unit sets DMX2KVN_INSTANCE=NAME):
//    "sacn-cid" when the state folder is the instance's own
//    (STATE_DIRECTORY, /var/lib/dmx2kvn/NAME), else "sacn-cid@NAME";
//  - otherwise by what it reads and sends: its --device selection ("default"
//    for the default rule) and its sACN universe:
//    "sacn-cid-SELECTION-universe-N".
// Characters other than letters, digits and ".-_:@+" become "_" (and a
// short hash of the real text is added, so two names never meet); the
// name never starts with a dot.
std::string cidFileName(const std::optional<std::string>& instance, bool instanceFolder,
                        const std::optional<std::string>& selector, int sacnUniverse);

// The CID kept in `file` of the state folder (stable_uuid.h), made the first
// time; said on stderr when it cannot be kept or read (then this run's
// alone, and an unreadable file is left as it is).
sacn::Cid keptCid(const std::string& file);

// The CID of a bridge with these options and this environment
// (DMX2KVN_INSTANCE, STATE_DIRECTORY): cidFileName, then keptCid.
sacn::Cid bridgeCid(const std::optional<std::string>& selector, int sacnUniverse);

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
