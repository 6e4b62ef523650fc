// Which device of a capture is the DMX interface, and what kind it is.
//
// A capture may hold every device on the bus. Each device is told by its
// descriptors when the capture holds them (read at enumeration: vendor and
// product, a CDC-ACM interface, the bulk-IN endpoint and its packet size),
// else by its traffic: an FTDI chip's bulk-IN packets each begin with two
// status bytes (the modem status, whose low nibble is always 1, and the line
// status); a Pro widget's bytes (on an FTDI chip, status bytes stripped, or
// on CDC-ACM) are framed messages (0x7E, label, length, data, 0xE7).
// A device at another address is another device: a dongle that was
// re-plugged or re-enumerated during the capture shows up twice, and the
// user picks one (#BUS.ADDR).
//
// Bounded: at most kMaxSurveyedDevices devices are surveyed (the one asked
// for by #BUS.ADDR always), in the order they first show descriptors or
// bulk-IN data; what the others hold is left out, counted, and said in the
// survey's lines and errors (with the first few of their addresses), so a
// hostile capture of many bus/address pairs costs no more than that.
//
// Pure: fed the capture's events one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pro_messages.h"
#include "usbmon_record.h"

namespace d2xx::capture {

enum class DongleKind { FtdiRawLine, FtdiProWidget, CdcProWidget };

struct CapturedDevice {
    BusAddress device;
    DongleKind kind = DongleKind::FtdiRawLine;
    std::uint8_t inEndpoint = 0x81;
    std::size_t maxPacketSize = 64;  // an FTDI chip's packets in one bulk-IN transfer
    std::optional<std::uint16_t> vendor, product;  // from the descriptors, when captured

    // "1.5" as #BUS.ADDR writes it.
    std::string name() const;
    // "1.5: FTDI 0403:6001, raw DMX line".
    std::string describe() const;
};

// More devices than a whole USB tree of hubs and dongles a capture of a
// show's laptop would hold.
inline constexpr std::size_t kMaxSurveyedDevices = 64;

class CaptureSurvey {
public:
    // `wanted`: the device the user asked for (#BUS.ADDR), surveyed even
    // past the bound.
    explicit CaptureSurvey(std::optional<BusAddress> wanted = std::nullopt) : wanted_(wanted) {}

    void add(const UrbEvent& event);

    // Every device with bulk-IN data or descriptors in the capture, DMX
    // interface or not, each with a line saying what it is; then, when
    // devices were left out, a line saying so.
    std::vector<std::string> describeAll() const;
    // The DMX interface at `wanted`, or the one DMX interface in the capture;
    // nullopt with a one-line `error` (empty capture, no DMX interface,
    // several, or `wanted` not one), listing what the capture holds.
    std::optional<CapturedDevice> choose(std::optional<BusAddress> wanted, std::string& error) const;

private:
    struct Seen {
        std::map<std::uint64_t, std::uint8_t> descriptorRequests;  // URB id -> descriptor type asked for
        std::vector<std::uint8_t> deviceDescriptor, configDescriptor;
        std::uint8_t inEndpoint = 0;       // the first bulk-IN endpoint with data
        std::uint64_t bulkInTransfers = 0;  // completions with data on it
        std::uint64_t ftdiLike64 = 0;       // of those, with status bytes at every 64 bytes
        std::uint64_t ftdiLike512 = 0;      // ... at every 512 bytes
        pro::MessageParser strippedParser, rawParser;
        std::uint64_t strippedMessages = 0, rawMessages = 0;  // well-formed Pro messages
    };

    // The record of `where`; a new one while there is room (or it is the one
    // wanted), else null and the event counted as left out.
    Seen* record(const BusAddress& where);
    void addBulkIn(Seen& seen, const UrbEvent& event);
    std::string leftOut() const;
    std::optional<CapturedDevice> classify(const BusAddress& where, const Seen& seen, std::string& why) const;

    std::optional<BusAddress> wanted_;
    std::map<BusAddress, Seen> devices_;
    static constexpr std::size_t kLeftOutNamed = 4;
    std::vector<BusAddress> leftOutNamed_;  // the first few devices left out
    std::uint64_t leftOutEvents_ = 0;       // their records that mattered
};

}  // namespace d2xx::capture
