// The status line of headless mode, one a second on stderr: what came in on
// the DMX line and what went out as datagrams since the line before.
//
//   dmx2kvn: 44 frames/s, last frame 513 bytes, start code 0; 50 datagrams/s;
//     since the last line: 44 breaks, 0 framing errors, 0 overruns, 0 frames
//     dropped, 0 other start codes
//
// (one line). Instead of the frames: "no signal" when no frame was read since
// the line before (a second without DMX), "interface gone" while the
// interface's event waits fail (unplugged).
//
// Pure: builds text from counts; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "d2xx.h"

// Every count the status line is made from, as they stand at one moment.
// The counts only grow while one interface stays open; a count smaller than
// the one before (a new open) is taken from zero.
struct StatusCounts {
    std::uint64_t framesRead = 0;       // receiver
    std::uint64_t otherStartCodes = 0;  // receiver: frames whose start code is not 0
    std::uint64_t datagramsSent = 0;    // sender
    d2xx::LineCounters line;            // the interface's line (getLineCounters)
};

struct StatusReport {
    StatusCounts now;
    StatusCounts before;  // at the line before (or at the connection)
    double seconds = 1;   // between the two
    bool interfaceGone = false;
    bool haveFrame = false;  // a frame was shown since the connection
    int lastFrameSize = 0;   // bytes, start code included
    int lastStartCode = 0;
};

std::string statusLine(const StatusReport& report);
