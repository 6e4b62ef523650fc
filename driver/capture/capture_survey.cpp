/*
 * Gathers evidence about each device from a capture's events and judges from it which one is a DMX
 * interface. add() keeps descriptors from control transfers and hands bulk-IN data to addBulkIn(),
 * which counts packet patterns and Pro messages, while record() bounds how many devices get an
 * entry. classify() weighs that evidence only when asked, descriptors before traffic.
 * describeAll() and choose() build on it, so their answers cover the events added up to then.
 */
#include "capture_survey.h"

#include <algorithm>
#include <cstdio>

#include "usb_descriptors.h"

namespace d2xx::capture {

namespace {

constexpr std::uint8_t kStandardDeviceToHost = 0x80;
// Well-formed Pro messages enough to call a stream a widget's; a raw DMX
// line does not frame itself so by chance twice.
constexpr std::uint64_t kProMessagesNeeded = 2;

// Whether every `packetSize` bytes of `data` begin with an FTDI chip's
// status bytes: the modem status, whose low nibble is always 0001, and the
// line status.
bool ftdiPackets(const std::vector<std::uint8_t>& data, std::size_t packetSize)
{
    // The last packet may be short but needs both status bytes: with 64-byte packets, 130 bytes
    // leave 2 at offset 128 and pass, while 129 leave 1 and fail.
    for (std::size_t at = 0; at < data.size(); at += packetSize)
        if (data.size() - at < 2 || (data[at] & 0x0F) != 0x01) return false;
    return true;
}

std::string hex4(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::string CapturedDevice::name() const
{
    return std::to_string(device.bus) + "." + std::to_string(device.address);
}

std::string CapturedDevice::describe() const
{
    std::string text = name() + ": ";
    text += kind == DongleKind::CdcProWidget ? "CDC-ACM" : "FTDI";
    // Both ids come from the device descriptor, so a device told by its traffic alone is described
    // without them.
    if (vendor && product) text += " " + hex4(*vendor) + ":" + hex4(*product);
    switch (kind) {
    case DongleKind::FtdiRawLine: text += ", raw DMX line"; break;
    case DongleKind::FtdiProWidget:
    case DongleKind::CdcProWidget: text += ", Pro widget"; break;
    }
    return text;
}

CaptureSurvey::Seen* CaptureSurvey::record(const BusAddress& where)
{
    const auto known = devices_.find(where);
    if (known != devices_.end()) return &known->second;
    // Keeps one place free for the wanted device until it shows up: the others then fill at most
    // 63 of the 64 entries.
    const std::size_t others = wanted_ && !devices_.contains(*wanted_) ? 1 : 0;
    // Pointers into the map stay valid when further devices are inserted.
    if (where == wanted_ || devices_.size() + others < kMaxSurveyedDevices) return &devices_[where];
    ++leftOutEvents_;
    // Once the list is full, new addresses are no longer compared, which is why leftOut() can only
    // say "maybe others".
    if (leftOutNamed_.size() < kLeftOutNamed &&
        std::find(leftOutNamed_.begin(), leftOutNamed_.end(), where) == leftOutNamed_.end())
        leftOutNamed_.push_back(where);
    return nullptr;
}

void CaptureSurvey::add(const UrbEvent& event)
{
    if (event.device.address == 0) return;  // enumeration, before the device has its address
    if (event.transfer == TransferType::Control) {
        const bool asksDescriptor = event.type == EventType::Submit && event.setup &&
                                    event.setup->requestType == kStandardDeviceToHost &&
                                    event.setup->request == kGetDescriptor;
        // Only a descriptor request makes a record; its completion finds it.
        Seen* found = nullptr;
        if (asksDescriptor) {
            found = record(event.device);
        } else if (const auto known = devices_.find(event.device); known != devices_.end()) {
            found = &known->second;
        }
        // Control traffic of a device without an entry is ignored, and does not count as left out.
        if (!found) return;
        Seen& seen = *found;
        // Caps the requests waiting for a completion, as the capture may never show one. The high
        // byte of the setup value is the descriptor type: 0x0200 gives 2, a configuration.
        if (asksDescriptor && seen.descriptorRequests.size() < 64)
            seen.descriptorRequests[event.id] = static_cast<std::uint8_t>(event.setup->value >> 8);
        if (event.type == EventType::Complete) {
            const auto asked = seen.descriptorRequests.find(event.id);
            if (asked == seen.descriptorRequests.end()) return;
            // Any type but the device descriptor selects the configuration slot here; the check
            // below keeps string and other descriptors from being stored in it.
            auto& kept = asked->second == kDeviceDescriptorType ? seen.deviceDescriptor : seen.configDescriptor;
            // The longest answer wins, because hosts often read a descriptor's start before the
            // whole: 9 bytes of a configuration give way to a later 32, and a shorter repeat does
            // not replace those.
            if ((asked->second == kDeviceDescriptorType || asked->second == kConfigDescriptorType) &&
                event.status == 0 && event.data.size() > kept.size())
                kept = event.data;
            // Frees the place and lets a later URB reuse the id without being taken for this
            // request.
            seen.descriptorRequests.erase(asked);
        }
        return;
    }
    // Failed, empty and OUT transfers say nothing about the kind of device, so they do not take up
    // an entry either.
    if (event.transfer == TransferType::Bulk && event.type == EventType::Complete && event.in() &&
        event.status == 0 && !event.data.empty())
        if (Seen* seen = record(event.device)) addBulkIn(*seen, event);
}

std::string CaptureSurvey::leftOut() const
{
    if (leftOutEvents_ == 0) return {};
    std::string named;
    for (const BusAddress& where : leftOutNamed_)
        named += (named.empty() ? "" : ", ") + std::to_string(where.bus) + "." + std::to_string(where.address);
    if (leftOutNamed_.size() == kLeftOutNamed) named += " and maybe others";
    return "left out: " + std::to_string(leftOutEvents_) + " records of devices past the first " +
           std::to_string(kMaxSurveyedDevices) + " (" + named + "; pick one with #BUS.ADDR)";
}

void CaptureSurvey::addBulkIn(Seen& seen, const UrbEvent& event)
{
    // Zero can stand for "none yet", as an IN endpoint's address has its top bit set. Data on
    // other endpoints is ignored, so all the counters describe one stream.
    if (seen.inEndpoint == 0) seen.inEndpoint = event.endpoint;
    if (event.endpoint != seen.inEndpoint) return;
    ++seen.bulkInTransfers;
    // Both packet sizes are tried, as the real one may be unknown; a transfer of up to 64 bytes
    // with status bytes counts for both.
    if (ftdiPackets(event.data, 64)) ++seen.ftdiLike64;
    if (ftdiPackets(event.data, 512)) ++seen.ftdiLike512;
    // Tries the bytes as they are, as CDC-ACM delivers them. The parser lives in Seen, so it sees
    // successive transfers as one stream, and it is no longer fed once enough messages are found.
    if (seen.rawMessages < kProMessagesNeeded)
        seen.rawParser.feed(event.data, [&](std::uint8_t, std::span<const std::uint8_t>) { ++seen.rawMessages; });
    if (seen.strippedMessages < kProMessagesNeeded) {
        // Feeds each packet without its two status bytes: 130 bytes give 2 to 63 and 66 to 127,
        // and the last packet, holding status only, is skipped.
        for (std::size_t at = 0; at + 2 < event.data.size(); at += 64) {
            const std::size_t end = std::min(event.data.size(), at + 64);
            seen.strippedParser.feed({event.data.data() + at + 2, end - at - 2},
                                     [&](std::uint8_t, std::span<const std::uint8_t>) { ++seen.strippedMessages; });
        }
    }
}

// Fills `why` only when it returns nullopt. It changes nothing in the survey, so it can be run
// again after more events.
std::optional<CapturedDevice> CaptureSurvey::classify(const BusAddress& where, const Seen& seen,
                                                      std::string& why) const
{
    CapturedDevice found;
    found.device = where;
    if (seen.inEndpoint) found.inEndpoint = seen.inEndpoint;
    const auto device = parseDeviceDescriptor(seen.deviceDescriptor);
    const auto config = parseConfigDescriptor(seen.configDescriptor);
    bool ftdi = false;
    bool cdc = false;
    if (device) {
        found.vendor = device->vendor;
        found.product = device->product;
        // CDC is tested first, so a device with the FTDI vendor id that presents a CDC interface
        // counts as CDC-ACM.
        cdc = device->deviceClass == kCdcClass || (config && config->cdc);
        ftdi = !cdc && device->vendor == kFtdiVendor;
        if (config && config->bulkInEndpoint) {
            // The descriptor's endpoint overrides the one seen in traffic; with neither, the
            // default 0x81 stays.
            found.inEndpoint = config->bulkInEndpoint;
            // A packet of 2 bytes or fewer would have no room for data after the status bytes, so
            // the default of 64 is kept.
            if (config->bulkInPacketSize > 2) found.maxPacketSize = config->bulkInPacketSize;
        }
        if (!ftdi && !cdc) {
            why = "USB device " + hex4(device->vendor) + ":" + hex4(device->product) +
                  ", neither an FTDI chip nor CDC-ACM";
            return std::nullopt;
        }
    } else if (seen.bulkInTransfers == 0) {
        why = "no bulk-IN data and no descriptors";
        return std::nullopt;
    } else if (seen.ftdiLike64 == seen.bulkInTransfers) {
        // Every transfer must fit: one exception in a thousand rules the pattern out.
        ftdi = true;
    } else if (seen.ftdiLike512 == seen.bulkInTransfers) {
        // Reached only when the 64-byte pattern failed. The order matters, since data with status
        // bytes at every 64 also has them at every 512, and testing 512 first would give all such
        // devices the wrong packet size.
        ftdi = true;
        found.maxPacketSize = 512;
    } else if (seen.rawMessages >= kProMessagesNeeded) {
        cdc = true;
    } else {
        why = "bulk-IN data that is neither FTDI packets nor Pro messages";
        return std::nullopt;
    }
    // A CDC device is taken for a Pro widget even before a message is seen, while an FTDI chip
    // needs two messages in its stripped stream and is otherwise a raw line.
    if (cdc)
        found.kind = DongleKind::CdcProWidget;
    else
        found.kind = seen.strippedMessages >= kProMessagesNeeded ? DongleKind::FtdiProWidget : DongleKind::FtdiRawLine;
    return found;
}

std::vector<std::string> CaptureSurvey::describeAll() const
{
    std::vector<std::string> lines;
    for (const auto& [where, seen] : devices_) {
        // Skips entries made by a descriptor request that was never answered and was followed by
        // no data.
        if (seen.bulkInTransfers == 0 && seen.deviceDescriptor.empty()) continue;
        std::string why;
        if (const auto device = classify(where, seen, why))
            lines.push_back(device->describe());
        else
            lines.push_back(std::to_string(where.bus) + "." + std::to_string(where.address) + ": not a DMX interface (" +
                            why + ")");
    }
    if (const std::string more = leftOut(); !more.empty()) lines.push_back(more);
    return lines;
}

// A `wanted` device is sure to have been surveyed only if the same address was given to the
// constructor; otherwise it may be among those left out.
std::optional<CapturedDevice> CaptureSurvey::choose(std::optional<BusAddress> wanted, std::string& error) const
{
    std::vector<CapturedDevice> candidates;
    std::string why;
    for (const auto& [where, seen] : devices_) {
        if (wanted && where != *wanted) continue;
        if (auto device = classify(where, seen, why)) candidates.push_back(*device);
    }
    // With devices left out, the one DMX interface among those surveyed
    // may not be the capture's only one: it is taken only when asked for.
    if (candidates.size() == 1 && (wanted || leftOutEvents_ == 0)) return candidates.front();
    const auto all = describeAll();
    std::string holds;
    for (const std::string& line : all) holds += (holds.empty() ? "" : "; ") + line;
    // No device was chosen from here on. The single-candidate branch below is reached only without
    // `wanted` and with devices left out.
    if (all.empty())
        error = "the capture holds no USB device with bulk-IN data or descriptors";
    else if (wanted && candidates.empty())
        error = "device " + std::to_string(wanted->bus) + "." + std::to_string(wanted->address) +
                " in the capture is no DMX interface; the capture holds " + holds;
    else if (candidates.empty())
        error = "the capture holds no DMX interface: " + holds;
    else if (candidates.size() == 1)
        error = "the capture holds more devices than are surveyed, so its DMX interface is not guessed; the capture "
                "holds " + holds;
    else
        error = "the capture holds " + std::to_string(candidates.size()) +
                " DMX interfaces; pick one with #BUS.ADDR: " + holds;
    return std::nullopt;
}

}  // namespace d2xx::capture
