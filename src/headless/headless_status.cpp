/*
 * Turns running totals into text by subtracting an earlier set from a later one. statusSummary()
 * keeps nothing: the caller passes the earlier counts and the seconds between. StatusWatch keeps
 * its own last counts plus a remembered state for interface, signal, line errors and sending, and
 * speaks when one of them flips. Both use the same helpers for differences and plurals, so their
 * figures read alike. next() relies on calls one second apart, as its texts say "in the last
 * second" and its quiet time is counted in calls.
 */
#include "headless_status.h"

#include <cmath>
#include <cstdio>

namespace {

// A total below the earlier one means counting began again, so the new total is itself the
// difference: 2640 after 2600 gives 40, 20 after 2600 gives 20. A plain unsigned subtraction would
// wrap to a huge number there.
std::uint64_t since(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; }

std::string perSecond(std::uint64_t count, double seconds)
{
    char text[32];
    // Zero or negative time gives 0.0/s instead of a division by zero; 2640 in 60 s gives 44.0/s.
    std::snprintf(text, sizeof text, "%.1f/s", seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
    return text;
}

// "1 frame dropped", "2 frames dropped": `one` and `many` are the noun.
std::string counted(std::uint64_t n, const char* one, const char* many)
{
    // Zero takes the plural, as in "0 breaks".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// lineSince() fills these by position, so the order here must match its list; byteLosses comes
// from the counter named overruns.
struct LineDeltas {
    std::uint64_t breaks, framingErrors, byteLosses, framesDropped, framesReplaced;
};

// The damage the line did: the part of the summary and of the line-errors
// line that says it the same way.
std::string lineErrors(const LineDeltas& line)
{
    return counted(line.framingErrors, "framing error", "framing errors") + ", " +
           counted(line.byteLosses, "byte loss", "byte losses") + ", " +
           counted(line.framesDropped, "frame dropped", "frames dropped");
}

LineDeltas lineSince(const d2xx::LineCounters& now, const d2xx::LineCounters& before)
{
    return {since(now.breaks, before.breaks), since(now.framingErrors, before.framingErrors),
            since(now.overruns, before.overruns), since(now.framesDropped, before.framesDropped),
            since(now.framesReplaced, before.framesReplaced)};
}

}  // namespace

std::string statusSummary(const StatusSample& now, const StatusCounts& before, double seconds)
{
    const std::uint64_t frames = since(now.counts.framesRead, before.framesRead);
    const std::uint64_t datagrams = since(now.counts.datagramsSent, before.datagramsSent);
    const std::uint64_t failures = since(now.counts.sendFailures, before.sendFailures);
    const LineDeltas line = lineSince(now.counts.line, before.line);

    // Rounded for display only: 59.6 s shows as 60, while the rates still divide by 59.6.
    std::string text = "last " + std::to_string(std::llround(seconds)) + " s: ";
    // Gone wins over no signal, so one cause is named even when both hold.
    if (now.interfaceGone)
        text += "interface gone; ";
    else if (frames == 0)
        text += "no signal; ";
    text += counted(frames, "frame", "frames") + " read (" + perSecond(frames, seconds) + ")";
    if (frames > 0 && now.haveFrame)
        text += ", the last " + std::to_string(now.lastFrameSize) + " bytes with start code " +
                std::to_string(now.lastStartCode);
    text += "; " + counted(datagrams, "datagram", "datagrams") + " sent (" + perSecond(datagrams, seconds) + ")";
    if (failures > 0) text += ", " + std::to_string(failures) + " not sent";
    if (now.sacnOn) {
        const std::uint64_t packets = since(now.counts.sacnSent, before.sacnSent);
        text += "; " + counted(packets, "sACN packet", "sACN packets") + " sent (" + perSecond(packets, seconds) + ")";
    }
    if (now.artnetOn) {
        const std::uint64_t packets = since(now.counts.artnetSent, before.artnetSent);
        text += "; " + counted(packets, "ArtDmx", "ArtDmx") + " sent (" + perSecond(packets, seconds) + "), " +
                counted(since(now.counts.pollsAnswered, before.pollsAnswered), "ArtPoll answered",
                        "ArtPolls answered") +
                ", " +
                counted(since(now.counts.pollsDropped, before.pollsDropped), "ArtPoll over the reply limit",
                        "ArtPolls over the reply limit") +
                ", " +
                counted(since(now.counts.artnetIgnored, before.artnetIgnored), "ArtPoll not for this node",
                        "ArtPolls not for this node");
    }
    if ((now.sacnOn || now.artnetOn) && since(now.counts.outputFailures, before.outputFailures) > 0)
        text += ", " + std::to_string(since(now.counts.outputFailures, before.outputFailures)) +
                " sACN/Art-Net packets not sent";
    text += "; on the line: " + counted(line.breaks, "break", "breaks") + ", " + lineErrors(line) + ", " +
            counted(line.framesReplaced, "frame replaced by a newer one", "frames replaced by a newer one") + ", " +
            counted(since(now.counts.otherStartCodes, before.otherStartCodes), "other start code",
                    "other start codes");
    return text;
}

std::vector<std::string> StatusWatch::next(const StatusSample& sample)
{
    std::vector<std::string> said;
    const StatusCounts& now = sample.counts;
    const std::uint64_t frames = since(now.framesRead, last_.framesRead);
    const LineDeltas line = lineSince(now.line, last_.line);
    const std::uint64_t sent = since(now.datagramsSent, last_.datagramsSent);
    const std::uint64_t failed = since(now.sendFailures, last_.sendFailures);
    // Stored before the checks, which work on the differences already taken, so the next call
    // starts from this sample whatever is said below.
    last_ = now;

    if (sample.interfaceGone != gone_) {
        gone_ = sample.interfaceGone;
        said.push_back(gone_ ? "interface gone: waiting for it to come back" : "interface back");
        signal_.reset();  // said again from what the interface brings next
    }
    if (!gone_) {
        const bool signal = frames > 0;
        // An empty signal_ differs from both true and false, so the first sample with the
        // interface present gets a line, and so does the sample in which it comes back.
        if (signal_ != signal) {
            signal_ = signal;
            if (signal)
                said.push_back("DMX signal: " + counted(frames, "frame", "frames") + " in the last second, " +
                               std::to_string(sample.lastFrameSize) + " bytes, start code " +
                               std::to_string(sample.lastStartCode));
            else
                said.push_back("no DMX signal: no frame in the last second");
        }
    }

    // Breaks and replaced frames do not count as errors here.
    const bool errors = line.framingErrors + line.byteLosses + line.framesDropped > 0;
    if (errors) {
        // A new error restarts the quiet count: errors at seconds 1 and 5 give one line at 1, and
        // the end is said at 15, after ten calls without errors.
        quietSeconds_ = 0;
        if (!errors_)
            said.push_back("line errors: " + lineErrors(line) + " in the last second");
        errors_ = true;
    } else if (errors_ && ++quietSeconds_ >= kQuietSecondsBeforeErrorsEnd) {
        errors_ = false;
        said.push_back("no line errors for " + std::to_string(kQuietSecondsBeforeErrorsEnd) + " s");
    }

    // A second with nothing sent and nothing failed leaves the state as it was. With 20 failed and
    // 30 sent, the line reads "20 of 50 failed".
    if (failed > 0 && !sendFailing_) {
        sendFailing_ = true;
        said.push_back("datagrams not sent: " + std::to_string(failed) + " of " + std::to_string(failed + sent) +
                       " failed in the last second");
    } else if (failed == 0 && sent > 0 && sendFailing_) {
        sendFailing_ = false;
        said.push_back("datagrams sent again");
    }
    return said;
}

// 300 gives 44, 256 gives 0 and -1 gives 255.
int universeOnWire(std::int32_t universe) { return universe & 0xFF; }

std::optional<std::string> universeWarning(const std::string& given, std::int32_t universe)
{
    if (universe >= 0 && universe <= 255) return std::nullopt;
    const int sent = universeOnWire(universe);
    return "--universe " + given + " is outside 0-255: the datagrams carry its low 8 bits, universe " +
           std::to_string(sent) + ", the same as --universe " + std::to_string(sent);
}
