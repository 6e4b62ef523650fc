// The lighting-network outputs beside the KVN datagram: sACN (E1.31) and
// Art-Net, each on only when its option asks (--sacn, --artnet). Without
// them nothing here runs and the KVN datagram goes out exactly as before.
//
// The choice is process-wide, set once by the entry steps (or a test)
// before any worker starts. For each connection, makeStandardOutputs makes
// the output threads and hands the receiver a LevelFeed for each (before the
// receiver starts), so every start code 0 frame reaches them as it is read;
// the connection's owner (the window, headless mode) starts them after the
// receiver, asks them to stop with it and joins them.
//
// Thread safety: chooseStandardOutputs on the UI thread before any worker;
// the rest from the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sacn_packet.h"

class ArtNetSendThread;
class ArtPollListener;
class SacnSendThread;
class TDmxReceiver;
class TThread;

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

void chooseStandardOutputs(StandardOutputChoice choice);
const StandardOutputChoice& standardOutputChoice();

// "dmx2kvn on HOST" and " (INTERFACE)" when one is named, cut to 63 bytes.
std::string defaultSourceName(const std::string& host, const std::optional<std::string>& interfaceName);

// The installation's CID: kept in the state folder (stable_uuid.h), made
// the first time; a warning on stderr when it cannot be kept.
sacn::Cid installationCid();

struct StandardOutputs {
    std::shared_ptr<SacnSendThread> sacn;
    std::shared_ptr<ArtNetSendThread> artnet;
    std::shared_ptr<ArtPollListener> artpoll;

    std::vector<std::shared_ptr<TThread>> threads() const;
    void start();
    void terminate();
    // What each output sends and where, one phrase each ("sACN universe 1
    // to 239.255.0.1:5568"), as it stood when they were made; empty when
    // none is on.
    std::vector<std::string> description;
};

// The chosen outputs for `receiver`'s connection, made suspended, their
// feeds given to the receiver (which must not have started yet).
StandardOutputs makeStandardOutputs(const std::shared_ptr<TDmxReceiver>& receiver);
