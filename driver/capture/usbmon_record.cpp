/*
 * Converts between a binary usbmon record and an UrbEvent. Decoding first decides whether the
 * record is whole and of a kind that is handled, and only then fills the event; a refused record
 * leaves the event as it was and gives a verdict that verdictName puts into words. Encoding writes
 * the memory-mapped header form, with the lengths and flags the decoder checks. Header numbers are
 * copied in the machine's own byte order, while the setup packet is low byte first, as USB sends
 * it.
 */
#include "usbmon_record.h"

#include <cstring>

namespace d2xx::capture {

namespace {

// Offsets in the header.
constexpr std::size_t kId = 0, kType = 8, kTransfer = 9, kEndpoint = 10, kAddress = 11, kBus = 12,
                      kSetupFlag = 14, kDataFlag = 15, kSeconds = 16, kMicroseconds = 24, kStatus = 28,
                      kUrbLength = 32, kCapturedLength = 36, kSetup = 40, kDescriptorCount = 60;

// Uses memcpy because a field may lie unaligned in the record. There is no bounds check here: the
// caller must have made sure that the header is complete.
template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The size of T decides how many bytes are written, so a value must have the width of its field; a
// wider one would overwrite the field after it.
template <typename T>
void store(std::vector<std::uint8_t>& bytes, std::size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Put together byte by byte, so the result does not depend on the machine's byte order: 0x34 0x12
// gives 0x1234.
SetupPacket setupAt(std::span<const std::uint8_t> bytes)
{
    SetupPacket s;
    s.requestType = bytes[kSetup];
    s.request = bytes[kSetup + 1];
    s.value = static_cast<std::uint16_t>(bytes[kSetup + 2] | bytes[kSetup + 3] << 8);
    s.index = static_cast<std::uint16_t>(bytes[kSetup + 4] | bytes[kSetup + 5] << 8);
    s.length = static_cast<std::uint16_t>(bytes[kSetup + 6] | bytes[kSetup + 7] << 8);
    return s;
}

}  // namespace

const char* verdictName(RecordVerdict verdict)
{
    switch (verdict) {
    case RecordVerdict::Event: return "event";
    case RecordVerdict::ShorterThanHeader: return "shorter than a usbmon header";
    case RecordVerdict::DataBeyondRecord: return "data length beyond the captured bytes";
    case RecordVerdict::LongerThanHeader: return "longer than its header says";
    case RecordVerdict::UrbBeyondData: return "URB data not all captured";
    case RecordVerdict::UnknownEventType: return "unknown event type";
    case RecordVerdict::Isochronous: return "isochronous";
    }
    return "?";
}

RecordVerdict decodeUsbmonRecord(int linkType, std::span<const std::uint8_t> record, UrbEvent& event)
{
    const std::size_t header = linkType == kLinkTypeUsbLinuxMmapped ? kMmappedHeaderLength : kShortHeaderLength;
    // Has to come first, since the reads at fixed offsets below rely on it.
    if (record.size() < header) return RecordVerdict::ShorterThanHeader;
    const auto type = static_cast<char>(record[kType]);
    if (type != 'S' && type != 'C' && type != 'E') return RecordVerdict::UnknownEventType;
    const std::uint8_t transfer = record[kTransfer];
    if (transfer > 3) return RecordVerdict::UnknownEventType;
    if (transfer == static_cast<std::uint8_t>(TransferType::Isochronous)) return RecordVerdict::Isochronous;

    const auto captured = load<std::uint32_t>(record, kCapturedLength);
    const std::size_t available = record.size() - header;
    // The data must fill the rest of the record exactly. With a 64-byte header, a 74-byte record
    // must state 10 captured bytes: 12 would reach beyond the record, and 8 would leave bytes
    // unaccounted for.
    if (captured > available) return RecordVerdict::DataBeyondRecord;
    if (captured < available) return RecordVerdict::LongerThanHeader;
    const bool hasData = record[kDataFlag] == 0;
    const auto urbLength = load<std::uint32_t>(record, kUrbLength);
    const bool inEndpoint = (record[kEndpoint] & 0x80) != 0;
    // An IN completion carries the received bytes, so 512 in the URB with 256 captured means that
    // part of the stream is lost. An IN submission states the size asked for and has no data yet,
    // so it is not held to this.
    if (type == 'C' && inEndpoint && hasData && urbLength > captured) return RecordVerdict::UrbBeyondData;

    event.id = load<std::uint64_t>(record, kId);
    event.type = static_cast<EventType>(type);
    event.transfer = static_cast<TransferType>(transfer);
    event.endpoint = record[kEndpoint];
    event.device = BusAddress{load<std::uint16_t>(record, kBus), record[kAddress]};
    // A caller may reuse one event for many records, so the setup packet of an earlier one must
    // not stay behind.
    event.setup.reset();
    if (record[kSetupFlag] == 0 && transfer == static_cast<std::uint8_t>(TransferType::Control))
        event.setup = setupAt(record);
    event.status = load<std::int32_t>(record, kStatus);
    event.urbLength = urbLength;
    const auto seconds = load<std::int64_t>(record, kSeconds);
    const auto micros = load<std::int32_t>(record, kMicroseconds);
    // Seconds far beyond any clock would overflow the microseconds: kept
    // within a range where they cannot.
    constexpr std::int64_t kLatestSecond = std::int64_t{1} << 40;
    // 2^40 seconds are about 1.1e18 microseconds, below the 64-bit limit of about 9.2e18. Negative
    // parts count as 0, and a microsecond field of 1500000 keeps only 500000.
    const std::int64_t clamped = seconds < 0 ? 0 : (seconds > kLatestSecond ? kLatestSecond : seconds);
    event.time = std::chrono::seconds(clamped) + std::chrono::microseconds(micros < 0 ? 0 : micros % 1000000);
    if (hasData)
        event.data.assign(record.begin() + static_cast<std::ptrdiff_t>(header), record.end());
    else
        event.data.clear();
    return RecordVerdict::Event;
}

std::vector<std::uint8_t> encodeUsbmonRecord(const UrbEvent& event)
{
    // Zero-filled, so header fields not set below read as 0.
    std::vector<std::uint8_t> record(kMmappedHeaderLength + event.data.size(), 0);
    store(record, kId, event.id);
    record[kType] = static_cast<std::uint8_t>(event.type);
    record[kTransfer] = static_cast<std::uint8_t>(event.transfer);
    record[kEndpoint] = event.endpoint;
    record[kAddress] = event.device.address;
    store(record, kBus, event.device.bus);
    // Flags as the kernel sets them: '-' for no setup packet; '<' (IN) or
    // '>' (OUT) for no data.
    record[kSetupFlag] = event.setup ? 0 : '-';
    record[kDataFlag] = event.data.empty() ? (event.in() ? '<' : '>') : 0;
    const auto micros = event.time.count();
    // A time of 1500000 microseconds is stored as 1 second and 500000 microseconds. The casts fix
    // the field widths at 8 and 4 bytes.
    store(record, kSeconds, static_cast<std::int64_t>(micros / 1000000));
    store(record, kMicroseconds, static_cast<std::int32_t>(micros % 1000000));
    store(record, kStatus, event.status);
    store(record, kUrbLength, event.urbLength);
    // Equals the number of bytes after the header, as the decoder demands.
    store(record, kCapturedLength, static_cast<std::uint32_t>(event.data.size()));
    if (event.setup) {
        const SetupPacket& s = *event.setup;
        const std::uint8_t setup[8] = {s.requestType,
                                       s.request,
                                       static_cast<std::uint8_t>(s.value),
                                       static_cast<std::uint8_t>(s.value >> 8),
                                       static_cast<std::uint8_t>(s.index),
                                       static_cast<std::uint8_t>(s.index >> 8),
                                       static_cast<std::uint8_t>(s.length),
                                       static_cast<std::uint8_t>(s.length >> 8)};
        std::memcpy(record.data() + kSetup, setup, sizeof setup);
    }
    store(record, kDescriptorCount, std::uint32_t{0});
    if (!event.data.empty()) std::memcpy(record.data() + kMmappedHeaderLength, event.data.data(), event.data.size());
    return record;
}

}  // namespace d2xx::capture
