// One look at a bridge, as the web view shows it: a plain copy of its
// levels, counters and state, taken by whoever runs the bridge (a function
// it hands the web server) and read only by the web side.
//
// Plain data; no pointer into the bridge, so the web server's thread never
// holds anything of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct WebSnapshot {
    // The 512 slot values of the last frame with start code 0.
    std::array<std::uint8_t, 512> levels{};
    std::uint64_t frames = 0;            // frames read since the connection
    std::uint64_t otherStartCodes = 0;   // of those, frames whose start code is not 0

    // The interface's line.
    std::uint64_t breaks = 0;
    std::uint64_t framingErrors = 0;     // framing errors without a break
    std::uint64_t overruns = 0;          // bytes lost: line overrun, receive overflow
    std::uint64_t framesDropped = 0;     // frames never read: lost bytes or a bad slot
    std::uint64_t framesReplaced = 0;    // whole frames never read: a newer one came first

    // What went out: the KVN datagrams, and the lighting-network outputs
    // when they are on.
    std::uint64_t kvnSent = 0;
    std::uint64_t kvnFailures = 0;
    bool sacnOn = false;
    std::uint64_t sacnSent = 0;
    bool artnetOn = false;
    std::uint64_t artnetSent = 0;
    std::uint64_t outputFailures = 0;    // sACN and Art-Net packets the network refused

    bool connected = false;         // the interface was opened (and not closed since)
    bool interfacePresent = false;  // opened and not gone
    bool dmxSignal = false;         // a frame came within the last second
    std::string interfaceName;      // the opened interface's description; empty before
    std::string selection;          // which interface is ours: the --device selection or the default rule
    int universe = 0;               // the universe byte the datagrams carry
    std::vector<std::string> outputs;  // each output beside KVN, one phrase each
};
