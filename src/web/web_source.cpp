/*
 * Gathers a running connection's counters, levels and states into one WebSnapshot per call.
 * publish and withdraw mark the time a connection is shown, and snapshot reads through the
 * published parts while holding the same mutex, so withdraw returns only after a reading in
 * progress is done.
 */
#include "web_source.h"

#include "artnet_output.h"
#include "bridge.h"
#include "dmx_receiver.h"
#include "kvn_send_thread.h"
#include "sacn_output.h"

namespace {

// A frame within this long is a DMX signal, as headless mode's status says.
constexpr auto kSignalWindow = std::chrono::seconds(1);

}  // namespace

void WebSource::publish(Parts parts)
{
    std::lock_guard lock(mutex_);
    // Read before parts is moved from below; withdraw leaves it, so the last universe stays shown.
    universe_ = parts.universe;
    parts_ = std::move(parts);
    framesBefore_ = 0;
    lastFrameSeen_ = {};
}

void WebSource::withdraw()
{
    std::lock_guard lock(mutex_);
    parts_.reset();
}

void WebSource::setUniverse(int universe)
{
    std::lock_guard lock(mutex_);
    universe_ = universe;
}

void WebSource::setSelection(std::string name)
{
    std::lock_guard lock(mutex_);
    selection_ = std::move(name);
}

WebSnapshot WebSource::snapshot()
{
    std::lock_guard lock(mutex_);
    WebSnapshot s;
    s.selection = selection_;
    s.universe = universe_;
    if (!parts_) return s;
    const Parts& p = *parts_;
    s.connected = true;
    s.interfaceName = p.interfaceName;
    s.outputs = p.outputs.description;
    if (p.bridge) {
        s.levels = p.bridge->levels();
        const BridgeFrames frames = p.bridge->frames();
        s.frames = frames.read;
        s.otherStartCodes = frames.otherStartCodes;
    }
    if (p.sender) {
        s.kvnSent = p.sender->datagramsSent();
        s.kvnFailures = p.sender->sendFailures();
    }
    if (p.outputs.sacn) {
        s.sacnOn = true;
        s.sacnSent = p.outputs.sacn->packetsSent();
        s.outputFailures += p.outputs.sacn->sendFailures();
    }
    if (p.outputs.artnet) {
        s.artnetOn = true;
        s.artnetSent = p.outputs.artnet->packetsSent();
        s.outputFailures += p.outputs.artnet->sendFailures();
    }
    d2xx::LineCounters line;
    // When the counters cannot be read, the line's fields stay 0.
    if (d2xx::getLineCounters(p.handle, &line)) {
        s.breaks = line.breaks;
        s.framingErrors = line.framingErrors;
        s.overruns = line.overruns;
        s.framesDropped = line.framesDropped;
        s.framesReplaced = line.framesReplaced;
    }
    s.interfacePresent = !d2xx::interfaceGone(p.handle);
    const auto now = std::chrono::steady_clock::now();
    // The time kept is that of the snapshot that saw the count change: 100 frames at one call and
    // 140 at the next sets it to now, and a count still at 140 a second later ends the signal.
    if (s.frames != framesBefore_) {
        framesBefore_ = s.frames;
        lastFrameSeen_ = now;
    }
    s.dmxSignal = s.interfacePresent && s.frames > 0 && now - lastFrameSeen_ < kSignalWindow;
    return s;
}
