/*
 * Turns two snapshots of running totals into one line of text. statusLine() takes the growth of
 * each count with since(), shows frames and datagrams as rates and the line events as plain
 * differences.
 */
#include "headless_status.h"

#include <cmath>

namespace {

// A plain unsigned subtraction would wrap when a counter has restarted: 30 after 500 gives 30
// here, not a number near 2^64.
std::uint64_t since(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; }

std::string perSecond(std::uint64_t count, double seconds)
{
    // No elapsed time gives a rate of 0 instead of a division by zero. Otherwise the rate is
    // rounded to the nearest whole: 44 in 1.01 s is 43.56, shown as 44.
    const double rate = seconds > 0 ? static_cast<double>(count) / seconds : 0;
    return std::to_string(std::llround(rate));
}

std::string counted(std::uint64_t n, const char* what) { return std::to_string(n) + " " + what; }

}  // namespace

std::string statusLine(const StatusReport& r)
{
    const std::uint64_t frames = since(r.now.framesRead, r.before.framesRead);
    std::string line = "dmx2kvn: ";
    // A missing interface takes precedence, even if frames were read earlier in the same interval.
    if (r.interfaceGone) {
        line += "interface gone";
    } else if (frames == 0) {
        line += "no signal";
    } else {
        line += perSecond(frames, r.seconds) + " frames/s";
        if (r.haveFrame)
            line += ", last frame " + std::to_string(r.lastFrameSize) + " bytes, start code " +
                    std::to_string(r.lastStartCode);
    }
    line += "; " + perSecond(since(r.now.datagramsSent, r.before.datagramsSent), r.seconds) + " datagrams/s";
    const d2xx::LineCounters& now = r.now.line;
    const d2xx::LineCounters& before = r.before.line;
    line += "; since the last line: " + counted(since(now.breaks, before.breaks), "breaks") + ", " +
            counted(since(now.framingErrors, before.framingErrors), "framing errors") + ", " +
            counted(since(now.overruns, before.overruns), "overruns") + ", " +
            counted(since(now.framesDropped, before.framesDropped), "frames dropped") + ", " +
            counted(since(r.now.otherStartCodes, r.before.otherStartCodes), "other start codes");
    return line;
}
