// One record of a usbmon capture, both ways: the bytes libpcap hands over
// for a record of link type USB_LINUX (189, 48-byte headers) or
// USB_LINUX_MMAPPED (220, 64-byte headers), and the URB event they tell of.
//
// The header, as the kernel's binary usbmon interface writes it (in the
// byte order of the machine that captured; libpcap turns a capture from a
// machine of the other order around before we see it):
//   id (8)  type 'S'/'C'/'E' (1)  transfer type (1)  endpoint (1, 0x80: IN)
//   device address (1)  bus (2)  setup flag (1, 0: a setup packet follows)
//   data flag (1, 0: data follows)  seconds (8)  microseconds (4)
//   status (4)  URB length (4)  captured data length (4)  setup packet (8)
//   then, in the 64-byte form only: interval, start frame, transfer flags,
//   isochronous descriptor count (4 each)
// and then the captured data.
//
// A capture is outside input. decodeUsbmonRecord checks every length
// against the bytes that are there and refuses a record that does not add
// up (the caller skips and counts it); it never reads beyond `record`, and
// the data it copies is never larger than the record.
//
// Pure: no I/O, no clock, no locks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace d2xx::capture {

inline constexpr int kLinkTypeUsbLinux = 189;
inline constexpr int kLinkTypeUsbLinuxMmapped = 220;
inline constexpr std::size_t kShortHeaderLength = 48;
inline constexpr std::size_t kMmappedHeaderLength = 64;

enum class TransferType : std::uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };
enum class EventType : char { Submit = 'S', Complete = 'C', Error = 'E' };

struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    bool operator==(const SetupPacket&) const = default;
};

// An FTDI chip's purge of its receive buffer, as a control request: the
// vendor request SIO_RESET with the value libftdi's ftdi_tciflush sends
// (the data received from the line), or a reset of the whole port.
inline constexpr std::uint8_t kFtdiVendorOut = 0x40;
inline constexpr std::uint8_t kFtdiSioReset = 0x00;
inline constexpr std::uint16_t kFtdiResetPort = 0;
inline constexpr std::uint16_t kFtdiPurgeReceive = 2;

inline bool purgesFtdiReceiveBuffer(const SetupPacket& setup)
{
    return setup.requestType == kFtdiVendorOut && setup.request == kFtdiSioReset &&
           (setup.value == kFtdiPurgeReceive || setup.value == kFtdiResetPort);
}

// A USB device on one bus, as usbmon names it.
struct BusAddress {
    std::uint16_t bus = 0;
    std::uint8_t address = 0;
    auto operator<=>(const BusAddress&) const = default;
};

struct UrbEvent {
    std::uint64_t id = 0;  // the URB, the same in its submission and completion
    EventType type = EventType::Complete;
    TransferType transfer = TransferType::Bulk;
    std::uint8_t endpoint = 0;  // with the direction bit 0x80 for IN
    BusAddress device;
    std::optional<SetupPacket> setup;  // control submissions
    std::int32_t status = 0;           // 0, or a negative errno
    std::uint32_t urbLength = 0;       // bytes asked for (submission) or moved (completion)
    std::chrono::microseconds time{0};  // since the epoch
    std::vector<std::uint8_t> data;

    bool in() const { return (endpoint & 0x80) != 0; }
};

enum class RecordVerdict {
    Event,               // `event` holds it
    ShorterThanHeader,   // fewer bytes than the link type's header
    DataBeyondRecord,    // the header counts more data than the record holds
    LongerThanHeader,    // the record holds more than the header and its data
    UrbBeyondData,       // a completion moved more bytes than were captured
    UnknownEventType,    // neither submission, completion nor error
    Isochronous,         // audio or video streams: nothing a DMX interface uses
};

// Short words for a verdict, for the counts of skipped records.
const char* verdictName(RecordVerdict verdict);

// The event in one record of a capture of `linkType` (189 or 220).
RecordVerdict decodeUsbmonRecord(int linkType, std::span<const std::uint8_t> record, UrbEvent& event);

// The record (64-byte header, link type 220) for `event`, as the kernel
// would write it: data flag set when there is data, setup flag when there is
// a setup packet.
std::vector<std::uint8_t> encodeUsbmonRecord(const UrbEvent& event);

}  // namespace d2xx::capture
