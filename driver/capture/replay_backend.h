// Captures played back as an interface: --device replay:FILE[#BUS.ADDR]
// [@fast][@loop].
//
// FILE is a usbmon capture (pcap or pcapng, capture_reader.h). The DMX
// interface in it is found from the capture itself (capture_survey.h), or
// named with #BUS.ADDR when it holds several. The device's bulk-IN data
// goes through the parsers of a live interface of its kind
// (replay_feed.h) into the device's queue, so the receiver, the window,
// the status line and the datagrams see a replay exactly as they see a
// dongle.
//
// Timing: by default as recorded (each event at its offset from the
// capture's first, from when the receiver first waits for the line);
// @fast: as fast as the receiver takes frames (no frame replaced by the
// next before it was read). The end of the capture is the interface going
// away, for good (a replay has no USB identity: the supervisor never plays
// it again by itself); @loop plays it again from the start instead.
//
// A replay is never listed (it is no device) and never taken without a
// selection: only --device replay:... names one. What it is and why it
// cannot be played is said when the selection is made.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_survey.h"
#include "d2xx.h"

namespace d2xx::capture {

struct ReplayRequest {
    std::string file;
    std::optional<BusAddress> device;  // #BUS.ADDR
    bool fast = false;                 // @fast
    bool loop = false;                 // @loop
};

// The request after "replay:", or nullopt with `error`.
std::optional<ReplayRequest> parseReplayRequest(std::string_view text, std::string& error);

// What the replay of `request` would play: the chosen device, or nullopt with
// a one-line `error` (the file cannot be read, is not a usbmon capture,
// holds no DMX interface or several). Reads the whole capture.
std::optional<CapturedDevice> surveyCapture(const ReplayRequest& request, std::string& error);

class ReplayBackend : public Backend {
public:
    std::vector<std::string> descriptions() override { return {}; }
    std::vector<InterfaceInfo> interfaces() override { return {}; }
    std::unique_ptr<Device> open(const std::string& description, std::string& why) override;
    std::unique_ptr<Device> openInterface(const InterfaceInfo& info, std::string& why) override;
    std::optional<InterfaceInfo> replayInterface(const std::string& request, std::string& error) override;
    bool takenWithoutSelection() const override { return false; }

private:
    // The survey of each capture, while the file is unchanged: the
    // selection is looked up at every listing and open.
    struct Surveyed {
        long long size = 0, modified = 0;
        std::optional<CapturedDevice> device;
        std::string error;
    };
    std::mutex mutex_;
    std::map<std::string, Surveyed> surveyed_;  // by request text
};

void registerReplayBackend();

}  // namespace d2xx::capture
