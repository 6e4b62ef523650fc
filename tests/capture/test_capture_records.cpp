// A usbmon capture is outside input: the pure step from a record's bytes
// to a URB event, the reading of whole files through libpcap, and the
// choice of the DMX interface in a capture, each against hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "capture_files.h"
#include "capture_reader.h"
#include "capture_survey.h"
#include "scratch.h"

using namespace capturetest;
using d2xx::capture::CaptureReader;
using d2xx::capture::CaptureSurvey;
using d2xx::capture::DongleKind;
using d2xx::capture::RecordVerdict;

namespace {

// Header offsets the hostile cases break.
constexpr std::size_t kType = 8, kTransfer = 9, kEndpoint = 10, kUrbLength = 32, kCapturedLength = 36;

// Writes the four bytes in the host's order, and by memcpy because the record is a plain byte
// buffer. The record must reach at least four bytes past `at`; the offsets used here end at byte
// 40, inside the 64-byte header.
void put32(Bytes& record, std::size_t at, std::uint32_t value) { std::memcpy(record.data() + at, &value, 4); }

// The starting point of the spoiled records: one bulk-IN event with a small FTDI packet, made by
// the program's own encoder, so that a refusal comes from what a case changed and not from the
// base.
Bytes goodRecord() { return d2xx::capture::encodeUsbmonRecord(bulkIn(ftdiPacket(kIdle, {0x00, 0x11}), 1)); }

// spoil changes a fresh good record in place, and expected is the verdict the decoder must give on
// the result under that link type.
struct RecordCase {
    const char* name;
    int linkType;
    std::function<void(Bytes&)> spoil;
    RecordVerdict expected;
};

}  // namespace

TEST(UsbmonRecord, HostileRecordsAreRefusedNeverRead)
{
    // Most rows break one thing. Cutting bytes 48 to 63 turns the 64-byte header of link type 220
    // into the 48-byte one of 189, so that row must still decode. 40 bytes are too few for either
    // header. A captured length of 0xFFFFFFFF would wrap if added to the header size in 32 bits:
    // 64 + 0xFFFFFFFF gives 63, which would look as if it fitted.
    const RecordCase cases[] = {
        {"whole record", 220, [](Bytes&) {}, RecordVerdict::Event},
        {"48-byte header of link type 189",
         189, [](Bytes& r) { r.erase(r.begin() + 48, r.begin() + 64); }, RecordVerdict::Event},
        {"shorter than the header", 220, [](Bytes& r) { r.resize(40); }, RecordVerdict::ShorterThanHeader},
        {"empty", 220, [](Bytes& r) { r.clear(); }, RecordVerdict::ShorterThanHeader},
        {"data length beyond the captured bytes", 220, [](Bytes& r) { put32(r, kCapturedLength, 5000); },
         RecordVerdict::DataBeyondRecord},
        {"data length of 4 GB", 220, [](Bytes& r) { put32(r, kCapturedLength, 0xFFFFFFFF); },
         RecordVerdict::DataBeyondRecord},
        {"record longer than its header says", 220, [](Bytes& r) { r.push_back(0xEE); },
         RecordVerdict::LongerThanHeader},
        {"URB length beyond the data", 220, [](Bytes& r) { put32(r, kUrbLength, 512); },
         RecordVerdict::UrbBeyondData},
        {"unknown event type", 220, [](Bytes& r) { r[kType] = 'X'; }, RecordVerdict::UnknownEventType},
        {"unknown transfer type", 220, [](Bytes& r) { r[kTransfer] = 9; }, RecordVerdict::UnknownEventType},
        {"isochronous", 220, [](Bytes& r) { r[kTransfer] = 0; }, RecordVerdict::Isochronous},
        {"OUT completion that moved more than it shows", 220,
         [](Bytes& r) {
             // Endpoint 0x02 has the direction bit 0x80 clear, which makes it OUT. There a URB
             // length of 512 over a few captured bytes is accepted, while the same length on the
             // IN record above is UrbBeyondData.
             r[kEndpoint] = 0x02;
             put32(r, kUrbLength, 512);
         },
         RecordVerdict::Event},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record = goodRecord();
        c.spoil(record);
        UrbEvent event;
        EXPECT_EQ(d2xx::capture::decodeUsbmonRecord(c.linkType, record, event), c.expected);
        // Only an accepted record fills the event; its data can then be no longer than the record
        // it was cut from.
        if (c.expected == RecordVerdict::Event) {
            EXPECT_LE(event.data.size(), record.size());
        }
    }
}

// Round trip through encoder and decoder, field by field, so a failure names the field that was
// lost.
TEST(UsbmonRecord, EncodedEventsDecodeAsThemselves)
{
    // The samples mix bulk data, both events of a purge and one descriptor event, so that setup is
    // compared as well as data. Times are compared exactly: 3.25 splits into 3 seconds and 250000
    // microseconds and comes back without rounding.
    for (const UrbEvent& original : {bulkIn(ftdiPacket(kBreakStatus, {0x00}), 3.25), ftdiPurge(7)[0],
                                     ftdiPurge(7)[1], descriptors(0x0403, 0x6001, 0xFF, 1)[3]}) {
        UrbEvent back;
        ASSERT_EQ(d2xx::capture::decodeUsbmonRecord(220, d2xx::capture::encodeUsbmonRecord(original), back),
                  RecordVerdict::Event);
        EXPECT_EQ(back.type, original.type);
        EXPECT_EQ(back.transfer, original.transfer);
        EXPECT_EQ(back.endpoint, original.endpoint);
        EXPECT_EQ(back.device, original.device);
        EXPECT_EQ(back.setup, original.setup);
        EXPECT_EQ(back.time, original.time);
        EXPECT_EQ(back.data, original.data);
    }
}

namespace {

// What a capture file gives: the reader's verdict on it, then the survey's.
struct FileCase {
    const char* name;
    std::function<void(const std::string& path)> write;
    std::string openError;    // part of the one-line error, "" when it opens
    std::string chooseError;  // part of the survey's error, "" when one interface is chosen
    // The kind expected of the chosen interface; looked at only when chooseError is empty.
    DongleKind kind = DongleKind::FtdiRawLine;
    // The device asked for, as #BUS.ADDR would; without one the survey has to find a single DMX
    // interface by itself.
    std::optional<BusAddress> wanted = std::nullopt;
    // How many records the reader must leave out while it goes on with the rest.
    std::uint64_t skipped = 0;
    // True when the file ends inside a record: it still opens, and the events before the cut still
    // count.
    bool truncated = false;
};

// Three frames at from, from + 25 and from + 50, whose middle byte counts 0, 1, 2 so that they
// differ. Two calls with different addresses look like one device that moved.
std::vector<UrbEvent> ftdiLine(BusAddress where, double from = 0)
{
    std::vector<UrbEvent> events;
    for (int f = 0; f < 3; ++f)
        for (auto& e : ftdiFrame({0x00, static_cast<std::uint8_t>(f), 0x20}, from + f * 25, where))
            events.push_back(e);
    return events;
}

// The writer is destroyed on return, and the cases that cut the file afterwards rely on it being
// complete by then. An empty list still leaves a capture that opens.
void writeEvents(const std::string& path, const std::vector<UrbEvent>& events)
{
    CaptureWriter w(path);
    w.add(events);
}

// Keeps the order given, which becomes the order in the file: descriptors put first are seen
// before the traffic they describe.
std::vector<UrbEvent> concat(std::vector<UrbEvent> a, const std::vector<UrbEvent>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The same three Pro messages either wrapped in an FTDI packet with its status or bare, as a
// CDC-ACM device sends them; that wrapping is the only difference between the two kinds here.
std::vector<UrbEvent> proStream(BusAddress where, bool ftdi)
{
    std::vector<UrbEvent> events;
    for (int f = 0; f < 3; ++f) {
        const Bytes message = proMessage({0x00, static_cast<std::uint8_t>(f)});
        events.push_back(bulkIn(ftdi ? ftdiPacket(kIdle, message) : message, f * 25.0, where));
    }
    return events;
}

// A hostile capture: bulk-IN noise from `count` devices at as many bus and
// address pairs, then an FTDI chip's DMX line at 9.5.
std::vector<UrbEvent> manyDevicesThenADongle(int count)
{
    std::vector<UrbEvent> events;
    // Device i sits on bus 10 + i / 100 at address 1 + i % 100: i = 0 is 10.1, i = 63 is 10.64, i
    // = 64 is 10.65 and i = 2999 is 39.100. With a bound of 64 devices, 10.65 is thus the first
    // one left out, as the expected error says.
    for (int i = 0; i < count; ++i)
        events.push_back(bulkIn({'n', 'o', 'i', 's', 'e'}, i * 0.01,
                                {static_cast<std::uint16_t>(10 + i / 100), static_cast<std::uint8_t>(1 + i % 100)}));
    // Bus 9 is below the noise's buses, so 9.5 is a device of its own, and it comes last, well
    // past the bound.
    return concat(events, ftdiLine({9, 5}, count * 0.01));
}

// dropBytes must not exceed the file's size, as the subtraction is unsigned and would wrap.
void cutFile(const std::string& path, std::size_t dropBytes)
{
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size - dropBytes);
}

}  // namespace

TEST(CaptureFile, HostileFilesGiveOneLineOrAreSkipped)
{
    // A row with an openError stops at the reader, one with a chooseError at the survey, and one
    // with neither must yield an interface of the given kind. The errors are matched as parts of
    // the message, so the wording around them may change.
    const FileCase cases[] = {
        {"FTDI chip told by its traffic", [](const std::string& p) { writeEvents(p, ftdiLine(kDongle)); }, "", ""},
        {"FTDI chip told by its descriptors",
         [](const std::string& p) { writeEvents(p, concat(descriptors(0x0403, 0x6001, 0xFF, 0), ftdiLine(kDongle))); },
         "", ""},
        {"Pro widget behind an FTDI chip", [](const std::string& p) { writeEvents(p, proStream(kDongle, true)); }, "",
         "", DongleKind::FtdiProWidget},
        {"Pro widget on CDC-ACM",
         [](const std::string& p) { writeEvents(p, concat(descriptors(0x16C0, 0x05DC, 0x0A, 0), proStream(kDongle, false))); },
         "", "", DongleKind::CdcProWidget},
        {"Pro widget on CDC-ACM without descriptors",
         [](const std::string& p) { writeEvents(p, proStream(kDongle, false)); }, "", "", DongleKind::CdcProWidget},
        {"empty capture", [](const std::string& p) { writeEvents(p, {}); }, "", "holds no USB device"},
        {"wrong link type",
         [](const std::string& p) {
             CaptureWriter w(p, 1);  // Ethernet
             w.addRecord(Bytes(60, 0xAA));
         },
         "not a usbmon capture: its link type is EN10MB", ""},
        {"not a capture at all",
         [](const std::string& p) { std::ofstream(p) << "dmx2kvn is not a capture\n"; }, "unknown file format", ""},
        {"file cut inside its header",
         [](const std::string& p) {
             writeEvents(p, ftdiLine(kDongle));
             // A pcap file header takes 24 bytes, so ten leave it unfinished and the open itself
             // must fail.
             std::filesystem::resize_file(p, 10);
         },
         "truncated", ""},
        {"file cut inside a record",
         [](const std::string& p) {
             writeEvents(p, ftdiLine(kDongle));
             // Five bytes off the end damage only the last record; the frames before it are enough
             // to tell the chip.
             cutFile(p, 5);
         },
         "", "", DongleKind::FtdiRawLine, std::nullopt, 0, true},
        {"records that do not add up are skipped",
         [](const std::string& p) {
             CaptureWriter w(p);
             w.add(ftdiLine(kDongle));
             // Three bad records follow the good line, hence the 3 skipped: one a byte longer than
             // its header says, one whose URB length of 4096 exceeds its data, and one of 20
             // bytes, shorter than a header.
             Bytes longer = goodRecord();
             longer.push_back(0);
             w.addRecord(longer);
             Bytes beyond = goodRecord();
             put32(beyond, kUrbLength, 4096);
             w.addRecord(beyond);
             w.addRecord(Bytes(20, 0x43));
         },
         "", "", DongleKind::FtdiRawLine, std::nullopt, 3},
        {"device changes address mid-capture",
         [](const std::string& p) { writeEvents(p, concat(ftdiLine(kDongle), ftdiLine({1, 6}, 100))); }, "",
         "holds 2 DMX interfaces; pick one with #BUS.ADDR: 1.5: FTDI, raw DMX line; 1.6: FTDI, raw DMX line"},
        {"one device picked by #BUS.ADDR",
         [](const std::string& p) { writeEvents(p, concat(ftdiLine(kDongle), ftdiLine({1, 6}, 100))); }, "", "",
         DongleKind::FtdiRawLine, BusAddress{1, 6}},
        {"#BUS.ADDR of a device not in the capture",
         [](const std::string& p) { writeEvents(p, ftdiLine(kDongle)); }, "", "device 2.9 in the capture is no DMX",
         DongleKind::FtdiRawLine, BusAddress{2, 9}},
        {"a mouse, not a DMX interface",
         [](const std::string& p) {
             auto events = descriptors(0x046D, 0xC52B, 0x03, 0, {1, 3});
             auto report = bulkIn({0x01, 0x00, 0xFF, 0x00}, 5, {1, 3});
             // Built as bulk-IN and then turned into an interrupt transfer, the kind a mouse
             // reports with.
             report.transfer = d2xx::capture::TransferType::Interrupt;
             events.push_back(report);
             writeEvents(p, events);
         },
         "", "holds no DMX interface: 1.3: not a DMX interface (USB device 046d:c52b, neither an FTDI chip nor CDC-ACM)"},
        {"thousands of devices: past the bound, left out and said",
         [](const std::string& p) { writeEvents(p, manyDevicesThenADongle(3000)); }, "",
         "records of devices past the first 64 (10.65, 10.66, 10.67, 10.68 and maybe others; pick one with #BUS.ADDR)"},
        {"thousands of devices: the one asked for is surveyed past the bound",
         [](const std::string& p) { writeEvents(p, manyDevicesThenADongle(3000)); }, "", "", DongleKind::FtdiRawLine,
         BusAddress{9, 5}},
        {"bulk data that is neither FTDI packets nor Pro messages",
         [](const std::string& p) { writeEvents(p, {bulkIn({'h', 'e', 'l', 'l', 'o'}, 0), bulkIn({'!', '!'}, 1)}); },
         "", "neither FTDI packets nor Pro messages"},
    };
    scratch::Folder folder("h-cap-records");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (folder.path() / "capture.pcap").string();
        // The cases share one path, so the last case's file goes first; a writer that failed would
        // otherwise leave the old capture to be read.
        std::filesystem::remove(path);
        c.write(path);
        CaptureReader reader;
        std::string error;
        const bool opened = reader.open(path, error);
        if (!c.openError.empty()) {
            EXPECT_FALSE(opened);
            EXPECT_NE(error.find(c.openError), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(opened) << error;
        // The wanted device is given before the first event, since the survey must keep it even
        // when it turns up past the bound, as 9.5 does after 3000 others; choose then gets it
        // again.
        CaptureSurvey survey(c.wanted);
        UrbEvent event;
        while (reader.next(event)) survey.add(event);
        // Checked before the choice, so a capture in which no interface is found must also have
        // the right count of skipped records and the right truncation.
        EXPECT_EQ(reader.skippedTotal(), c.skipped);
        EXPECT_EQ(!reader.truncated().empty(), c.truncated) << reader.truncated();
        const auto chosen = survey.choose(c.wanted, error);
        if (!c.chooseError.empty()) {
            EXPECT_FALSE(chosen);
            EXPECT_NE(error.find(c.chooseError), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            // One line a person reads, whatever the capture holds.
            EXPECT_LT(error.size(), 8192u) << error.substr(0, 300);
            continue;
        }
        ASSERT_TRUE(chosen) << error;
        EXPECT_EQ(chosen->kind, c.kind);
        if (c.wanted) {
            EXPECT_EQ(chosen->device, *c.wanted);
        }
    }
}
