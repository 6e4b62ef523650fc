// What headless mode says on stderr, for a journal read by people:
//
//  * a line when the state changes (StatusWatch), looked at once a second:
//      dmx2kvn: DMX signal: 44 frames in the last second, 513 bytes, start code 0
//      dmx2kvn: no DMX signal: no frame in the last second
//      dmx2kvn: interface gone: waiting for it to come back
//      dmx2kvn: interface back
//      dmx2kvn: line errors: 2 framing errors, 0 byte losses, 1 frame dropped in the last second
//      dmx2kvn: no line errors for 10 s
//      dmx2kvn: datagrams not sent: 50 of 50 failed in the last second
//      dmx2kvn: datagrams sent again
//  * a summary every --status-interval seconds (statusSummary), every
//    figure with its unit: counts over the interval, rates per second
//    averaged over it:
//      dmx2kvn: last 60 s: 2640 frames read (44.0/s), the last 513 bytes with
//        start code 0; 3000 datagrams sent (50.0/s); on the line: 2640 breaks,
//        0 framing errors, 0 byte losses, 0 frames dropped, 0 frames replaced
//        by a newer one, 0 other start codes
//    (one line), with "; 2640 sACN packets sent (44.0/s)" and "; 2640 ArtDmx
//    sent (44.0/s), 1 ArtPoll answered, 3 other packets on port 6454
//    ignored" before "; on the line" when those outputs are on;
//    "interface gone; " or "no signal; " after the interval
//    when so. Both return their text without the "dmx2kvn: " prefix.
//  * the universe as it goes on the wire (universeOnWire, universeWarning).
//
// Pure: builds text from counts; StatusWatch is a state machine fed one
// sample a second, without a clock. Safe from any thread, one StatusWatch
// per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "d2xx.h"

// Every count the status is made from, as they stand at one moment. The
// counts only grow while one interface stays open; a count smaller than the
// one before (a new open) is taken from zero.
struct StatusCounts {
    std::uint64_t framesRead = 0;       // receiver
    std::uint64_t otherStartCodes = 0;  // receiver: frames whose start code is not 0
    std::uint64_t datagramsSent = 0;    // sender
    std::uint64_t sendFailures = 0;     // sender: datagrams the network refused
    d2xx::LineCounters line;            // the interface's line (getLineCounters)
    // The lighting-network outputs, when on (--sacn, --artnet).
    std::uint64_t sacnSent = 0;         // sACN data packets
    std::uint64_t artnetSent = 0;       // ArtDmx packets
    std::uint64_t outputFailures = 0;   // packets of either the network refused
    std::uint64_t pollsAnswered = 0;    // ArtPollReply sent
    std::uint64_t pollsDropped = 0;     // ArtPolls for us over the reply limit
    std::uint64_t artnetIgnored = 0;    // ArtPolls of another link or range, old versions
};

// One look at the bridge.
struct StatusSample {
    StatusCounts counts;
    bool interfaceGone = false;
    bool haveFrame = false;  // a frame was read since the connection
    int lastFrameSize = 0;   // bytes, start code included
    int lastStartCode = 0;
    bool sacnOn = false;
    bool artnetOn = false;
};

// The summary of what happened between `before` and `now`, `seconds` apart.
std::string statusSummary(const StatusSample& now, const StatusCounts& before, double seconds);

// Says when the state of the line, the interface or the sending changes.
class StatusWatch {
public:
    // Line errors must stay away this long before their end is said, so a
    // line with a glitch now and then makes two lines per glitch at most.
    static constexpr int kQuietSecondsBeforeErrorsEnd = 10;

    // The lines for the second since the sample before (the first sample:
    // since the connection); empty when nothing changed.
    std::vector<std::string> next(const StatusSample& sample);

private:
    StatusCounts last_;
    std::optional<bool> signal_;  // unknown until the first sample
    bool gone_ = false;
    bool errors_ = false;
    int quietSeconds_ = 0;
    bool sendFailing_ = false;
};

// The universe byte that goes in the datagrams for the universe number
// given: its low 8 bits.
int universeOnWire(std::int32_t universe);

// A warning when `universe` is outside 0..255 (its low 8 bits go out, so it
// collides with another universe), naming both numbers; none otherwise.
std::optional<std::string> universeWarning(const std::string& given, std::int32_t universe);
