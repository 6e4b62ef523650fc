/*
 * Turns the text of a replay selection into a playable device. The text is split into file, device
 * and flags, the capture is read through to find the device to play, and the result is remembered
 * per request text, so a repeated lookup of an unchanged file costs a stat and not another read.
 * Opening goes through the same lookup, then builds a ReplayDevice from the parsed request and the
 * remembered device. The remembered surveys are shared between threads under mutex_.
 */
#include "replay_backend.h"

#include <sys/stat.h>

#include "capture_reader.h"
#include "replay_device.h"

namespace d2xx::capture {

namespace {

constexpr std::string_view kFast = "@fast";
constexpr std::string_view kLoop = "@loop";

// "1.5": a bus and a device address, in plain decimal.
std::optional<BusAddress> busAddress(std::string_view text)
{
    // At most five digits before the dot and three after it, so the sums below cannot overflow:
    // "99999.999" gets as far as the range check and fails there. A second dot fails as a
    // non-digit.
    const auto dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size() || dot > 5 || text.size() - dot > 4)
        return std::nullopt;
    unsigned bus = 0, address = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == dot) continue;
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        unsigned& n = i < dot ? bus : address;
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (bus > 0xFFFF || address == 0 || address > 127) return std::nullopt;
    return BusAddress{static_cast<std::uint16_t>(bus), static_cast<std::uint8_t>(address)};
}

std::string fileOf(const std::string& request)
{
    std::string error;
    const auto parsed = parseReplayRequest(request, error);
    return parsed ? parsed->file : request;
}

}  // namespace

std::optional<ReplayRequest> parseReplayRequest(std::string_view text, std::string& error)
{
    ReplayRequest request;
    // Flags come off the end in either order, each once: "a.pcap@loop@fast" loses @fast, then
    // @loop. A repeated flag stays in the text and is read as part of what precedes it.
    for (bool more = true; more;) {
        more = false;
        if (text.ends_with(kFast) && !request.fast) {
            request.fast = more = true;
            text.remove_suffix(kFast.size());
        } else if (text.ends_with(kLoop) && !request.loop) {
            request.loop = more = true;
            text.remove_suffix(kLoop.size());
        }
    }
    // The last '#' splits, so "a#b.pcap#1.5" names device 1.5 in the file "a#b.pcap".
    if (const auto hash = text.rfind('#'); hash != std::string_view::npos) {
        request.device = busAddress(text.substr(hash + 1));
        if (!request.device) {
            error = "\"" + std::string(text.substr(hash)) + "\" is not a device in a capture; write it as #BUS.ADDR, "
                    "e.g. #1.5";
            return std::nullopt;
        }
        text = text.substr(0, hash);
    }
    if (text.empty()) {
        error = "replay: needs a capture file, e.g. replay:dongle.pcap";
        return std::nullopt;
    }
    request.file = std::string(text);
    return request;
}

std::optional<CapturedDevice> surveyCapture(const ReplayRequest& request, std::string& error)
{
    CaptureReader reader;
    if (!reader.open(request.file, error)) return std::nullopt;
    CaptureSurvey survey(request.device);
    UrbEvent event;
    while (reader.next(event)) survey.add(event);
    auto chosen = survey.choose(request.device, error);
    if (!chosen) error = request.file + ": " + error;
    return chosen;
}

std::optional<InterfaceInfo> ReplayBackend::replayInterface(const std::string& requestText, std::string& error)
{
    const auto request = parseReplayRequest(requestText, error);
    if (!request) return std::nullopt;
    struct stat st{};
    if (stat(request->file.c_str(), &st) != 0) {
        error = request->file + ": no such capture file";
        return std::nullopt;
    }
    // Size and time are taken before the capture is read, so a file that grows during the survey
    // no longer matches at the next lookup and is surveyed again.
    Surveyed now{static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                                                         st.st_mtim.tv_nsec, std::nullopt, {}};
    {
        // Held during the survey too, so that two callers asking at once do not both read the
        // capture. A failed survey is kept with its error and answers later lookups the same way.
        std::lock_guard lock(mutex_);
        const auto known = surveyed_.find(requestText);
        if (known != surveyed_.end() && known->second.size == now.size && known->second.modified == now.modified)
            now = known->second;
        else {
            now.device = surveyCapture(*request, now.error);
            surveyed_[requestText] = now;
        }
    }
    if (!now.device) {
        error = now.error;
        return std::nullopt;
    }
    InterfaceInfo info;
    info.description = "replay of " + request->file;
    info.kind = "replay (" + now.device->describe() + ")";
    info.replay = requestText;
    return info;
}

std::unique_ptr<Device> ReplayBackend::open(const std::string& description, std::string& why)
{
    why = "\"" + description + "\" is played only when selected with --device replay:FILE";
    return nullptr;
}

std::unique_ptr<Device> ReplayBackend::openInterface(const InterfaceInfo& info, std::string& why)
{
    if (info.replay.empty()) return open(info.description, why);
    // Brings the remembered survey up to date. It locks mutex_ itself, so the lock below must wait
    // until it has returned.
    const auto found = replayInterface(info.replay, why);
    if (!found) return nullptr;
    auto request = parseReplayRequest(info.replay, why);
    std::optional<CapturedDevice> device;
    {
        std::lock_guard lock(mutex_);
        device = surveyed_[info.replay].device;
    }
    // Another thread may have surveyed a changed file since the lookup, leaving no device.
    if (!request || !device) {
        why = "cannot replay " + fileOf(info.replay);
        return nullptr;
    }
    return std::make_unique<ReplayDevice>(std::move(*request), *device);
}

void registerReplayBackend() { registerBackend(std::make_shared<ReplayBackend>()); }

}  // namespace d2xx::capture
