// Captures for the tests of replay and recording: writing a usbmon capture
// of chosen events (libpcap writes the file), the events an FTDI chip or a
// Pro widget would give, and reading a replay through the driver calls the
// way the receiver reads, until the capture ends. Qt-free, header-only.
// Links libpcap (PkgConfig::PCAP).
#pragma once

#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "d2xx.h"
#include "driver_steps.h"
#include "pro_messages.h"
#include "usbmon_record.h"

namespace capturetest {

using d2xx::capture::BusAddress;
using d2xx::capture::UrbEvent;
using Bytes = std::vector<std::uint8_t>;

inline constexpr BusAddress kDongle{1, 5};
inline constexpr std::uint8_t kIdle = 0x60;            // line status: THRE | TEMT
inline constexpr std::uint8_t kBreakStatus = 0x60 | 0x10 | 0x08;  // BI | FE, with the break's NUL
inline constexpr std::uint8_t kOverrunStatus = 0x60 | 0x02;

// Writes records to a capture file of `linkType`; closed at destruction.
class CaptureWriter {
public:
    explicit CaptureWriter(const std::string& path, int linkType = d2xx::capture::kLinkTypeUsbLinuxMmapped)
    {
        dead_ = pcap_open_dead(linkType, 65535);
        dumper_ = pcap_dump_open(dead_, path.c_str());
    }
    ~CaptureWriter()
    {
        if (dumper_) pcap_dump_close(dumper_);
        pcap_close(dead_);
    }
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;
    bool ok() const { return dumper_ != nullptr; }

    void add(const UrbEvent& event) { addRecord(d2xx::capture::encodeUsbmonRecord(event), event.time); }
    void add(const std::vector<UrbEvent>& events)
    {
        for (const auto& e : events) add(e);
    }
    void addRecord(const Bytes& record, std::chrono::microseconds time = {})
    {
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(time.count() / 1000000);
        header.ts.tv_usec = static_cast<suseconds_t>(time.count() % 1000000);
        header.caplen = header.len = static_cast<bpf_u_int32>(record.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, record.data());
    }

private:
    pcap_t* dead_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
};

// One FTDI packet: modem status, line status, data.
inline Bytes ftdiPacket(std::uint8_t lineStatus, const Bytes& data = {})
{
    Bytes packet{0x01, lineStatus};
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

inline Bytes joined(const std::vector<Bytes>& packets)
{
    Bytes all;
    for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A completed bulk-IN transfer of `data` at `time` ms.
inline UrbEvent bulkIn(const Bytes& data, double ms, BusAddress where = kDongle, std::uint8_t endpoint = 0x81)
{
    UrbEvent e;
    e.type = d2xx::capture::EventType::Complete;
    e.transfer = d2xx::capture::TransferType::Bulk;
    e.endpoint = endpoint;
    e.device = where;
    e.urbLength = static_cast<std::uint32_t>(data.size());
    e.time = std::chrono::microseconds(static_cast<long long>(1'700'000'000'000'000LL + ms * 1000));
    e.data = data;
    return e;
}

// The transfers of one DMX frame on an FTDI chip: the break (its NUL in a
// packet with BI), then the start code and slots in packets of 62.
inline std::vector<UrbEvent> ftdiFrame(const Bytes& frame, double ms, BusAddress where = kDongle)
{
    std::vector<UrbEvent> events{bulkIn(ftdiPacket(kBreakStatus, {0x00}), ms, where)};
    for (std::size_t at = 0; at < frame.size(); at += 62) {
        const Bytes part(frame.begin() + static_cast<std::ptrdiff_t>(at),
                         frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + 62)));
        events.push_back(bulkIn(ftdiPacket(kIdle, part), ms + 0.1 + static_cast<double>(at) / 62, where));
    }
    return events;
}

// A frame as a Pro widget sends it: a label-5 message (status 0).
inline Bytes proMessage(const Bytes& frame)
{
    Bytes data{0x00};
    data.insert(data.end(), frame.begin(), frame.end());
    return d2xx::pro::encodeMessage(d2xx::pro::ReceivedDmxPacket, data);
}

// A control request without data: its submission and completion.
inline std::vector<UrbEvent> controlOut(const d2xx::capture::SetupPacket& setup, double ms, BusAddress where = kDongle)
{
    UrbEvent s = bulkIn({}, ms, where, 0x00);
    s.transfer = d2xx::capture::TransferType::Control;
    s.type = d2xx::capture::EventType::Submit;
    s.setup = setup;
    s.urbLength = 0;
    s.id = 77;
    UrbEvent c = s;
    c.type = d2xx::capture::EventType::Complete;
    c.setup.reset();
    return {s, c};
}

inline std::vector<UrbEvent> ftdiPurge(double ms, BusAddress where = kDongle)
{
    return controlOut({d2xx::capture::kFtdiVendorOut, d2xx::capture::kFtdiSioReset, d2xx::capture::kFtdiPurgeReceive,
                       1, 0},
                      ms, where);
}

// GET_DESCRIPTOR of the device and its configuration (one bulk-IN
// endpoint 0x81 of `packetSize`, an interface of `interfaceClass`).
inline std::vector<UrbEvent> descriptors(std::uint16_t vendor, std::uint16_t product, std::uint8_t interfaceClass,
                                         double ms, BusAddress where = kDongle, std::uint16_t packetSize = 64)
{
    const Bytes device{18, 1, 0x00, 0x02, 0, 0, 0, 8, static_cast<std::uint8_t>(vendor),
                       static_cast<std::uint8_t>(vendor >> 8), static_cast<std::uint8_t>(product),
                       static_cast<std::uint8_t>(product >> 8), 0x00, 0x06, 1, 2, 3, 1};
    const Bytes config{9, 2, 32, 0, 1, 1, 0, 0x80, 45,
                       9, 4, 0, 0, 2, interfaceClass, 0xFF, 0xFF, 2,
                       7, 5, 0x81, 2, static_cast<std::uint8_t>(packetSize), static_cast<std::uint8_t>(packetSize >> 8), 0,
                       7, 5, 0x02, 2, static_cast<std::uint8_t>(packetSize), static_cast<std::uint8_t>(packetSize >> 8), 0};
    std::vector<UrbEvent> events;
    std::uint64_t id = 1000;
    for (const auto& [type, bytes] : {std::pair<std::uint8_t, Bytes>{1, device}, {2, config}}) {
        UrbEvent s = bulkIn({}, ms, where, 0x80);
        s.transfer = d2xx::capture::TransferType::Control;
        s.type = d2xx::capture::EventType::Submit;
        s.setup = d2xx::capture::SetupPacket{0x80, 6, static_cast<std::uint16_t>(type << 8), 0,
                                             static_cast<std::uint16_t>(bytes.size())};
        s.id = ++id;
        s.urbLength = static_cast<std::uint32_t>(bytes.size());
        UrbEvent c = bulkIn(bytes, ms, where, 0x80);
        c.transfer = d2xx::capture::TransferType::Control;
        c.id = id;
        events.push_back(s);
        events.push_back(c);
    }
    return events;
}

// What a replay gave the receiver, read until the capture ended.
struct Replayed {
    bool opened = false;
    std::string error;  // why the selection or the open failed
    std::vector<Bytes> frames;
    d2xx::LineCounters counters;
    bool gone = false;
};

// Selects replay:REQUEST, opens it as a Connect does, and reads frames the
// way the receiver does until the interface is gone (or `maxFrames`).
// `lateBy`: how long the reader takes between its event wait and its reads
// (a receiver thread a busy machine is slow to run again). Leaves the
// backends registered; the caller registers them first.
inline Replayed replay(const std::string& request, std::size_t maxFrames = 100000,
                       std::chrono::milliseconds lateBy = std::chrono::milliseconds(0))
{
    Replayed r;
    const auto selection = drivertest::select("replay:" + request, r.error);
    if (!selection) return r;
    char description[d2xx::DESCRIPTION_SIZE];
    if (d2xx::listDevices(*selection, 0, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION) != d2xx::OK) {
        r.error = "not listed";
        return r;
    }
    const d2xx::Handle h = drivertest::openByDescription(description, *selection);
    if (h == d2xx::INVALID_HANDLE_VALUE) {
        r.error = d2xx::lastOpenError();
        return r;
    }
    r.opened = true;
    d2xx::setCommMask(h, d2xx::EV_ERR);
    while (r.frames.size() < maxFrames) {
        std::uint32_t event = 0;
        if (!d2xx::waitCommEvent(h, &event, nullptr)) break;
        if (lateBy.count() > 0) std::this_thread::sleep_for(lateBy);
        const auto f = drivertest::readAfterEvent(h);
        if (!f.bytes.empty()) r.frames.push_back(f.bytes);
    }
    r.gone = d2xx::interfaceGone(h);
    d2xx::getLineCounters(h, &r.counters);
    d2xx::closeHandle(h);
    return r;
}

}  // namespace capturetest
