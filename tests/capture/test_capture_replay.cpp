// Captures played back as an interface (--device replay:...): through the
// driver calls the receiver makes, the frames a capture holds come out in
// order, whatever dongle it was; a purge in the capture is honoured; the
// timing is the capture's unless @fast; the end of the capture is the
// interface going away for good, or (@loop) the capture again; and a
// selection that cannot be played is refused with one line.
#include <gtest/gtest.h>

#include <filesystem>

#include "capture_files.h"
#include "gtest_bytes.h"
#include "replay_backend.h"
#include "scratch.h"

using namespace capturetest;

namespace {

class Replay : public ::testing::Test {
protected:
    void SetUp() override
    {
        d2xx::unregisterAllBackends();
        d2xx::capture::registerReplayBackend();
        d2xx::setSupervisionTiming(std::chrono::milliseconds(20), 1);
    }
    void TearDown() override { d2xx::unregisterAllBackends(); }

    std::string write(const std::string& name, const std::vector<UrbEvent>& events)
    {
        const std::string path = (folder_.path() / name).string();
        CaptureWriter w(path);
        w.add(events);
        return path;
    }

    scratch::Folder folder_{"h-cap-replay"};
};

Bytes frameOf(int n, std::size_t slots = 100)
{
    Bytes frame{0x00};
    for (std::size_t i = 0; i < slots; ++i) frame.push_back(static_cast<std::uint8_t>(n + i));
    return frame;
}

std::vector<UrbEvent> ftdiFrames(int count, double spacingMs, BusAddress where = kDongle, int first = 0)
{
    std::vector<UrbEvent> events;
    for (int n = 0; n < count; ++n)
        for (auto& e : ftdiFrame(frameOf(first + n), n * spacingMs, where)) events.push_back(e);
    // The break that closes the last frame.
    events.push_back(bulkIn(ftdiPacket(kBreakStatus, {0x00}), count * spacingMs, where));
    return events;
}

std::vector<Bytes> expectedFrames(int count, int first = 0)
{
    std::vector<Bytes> frames;
    for (int n = 0; n < count; ++n) frames.push_back(frameOf(first + n));
    return frames;
}

}  // namespace

// Every kind of dongle, at @fast: every frame, in order, none mixed or
// shifted, and then the interface is gone.
TEST_F(Replay, FastGivesEveryFrameOfEveryKindOfDongle)
{
    std::vector<UrbEvent> pro, cdc;
    for (int n = 0; n < 40; ++n) {
        const Bytes message = proMessage(frameOf(n));
        // A widget's message spread over the chip's 64-byte packets.
        std::vector<Bytes> packets;
        for (std::size_t at = 0; at < message.size(); at += 62)
            packets.push_back(ftdiPacket(kIdle, Bytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                                                      message.begin() + static_cast<std::ptrdiff_t>(
                                                                            std::min(message.size(), at + 62)))));
        pro.push_back(bulkIn(joined(packets), n * 25.0));
        cdc.push_back(bulkIn(message, n * 25.0));
    }
    const std::pair<const char*, std::vector<UrbEvent>> captures[] = {
        {"raw.pcap", ftdiFrames(40, 25)},
        {"pro.pcap", pro},
        {"cdc.pcap", [&] {
             auto events = descriptors(0x16C0, 0x05DC, 0x0A, 0);
             events.insert(events.end(), cdc.begin(), cdc.end());
             return events;
         }()},
    };
    for (const auto& [name, events] : captures) {
        SCOPED_TRACE(name);
        const Replayed r = replay(write(name, events) + "@fast");
        ASSERT_TRUE(r.opened) << r.error;
        ASSERT_EQ(r.frames.size(), 40u);
        for (std::size_t i = 0; i < r.frames.size(); ++i)
            EXPECT_PRED_FORMAT2(drivertest::sameBytes, r.frames[i], frameOf(static_cast<int>(i)));
        EXPECT_TRUE(r.gone);
        EXPECT_EQ(r.counters.framesReplaced, 0u);
    }
}

// A purge of the chip's receive buffer makes the parser forget that the
// last packet ended in a break. A replay honours it where the capture has
// it: BI alone in the next packet, ending in a NUL, may be a break or BI
// persisting from the break the purge took away, so neither the frame that
// would begin at that NUL (shifted if BI persisted) nor the one that would
// run through it (joined if it was a break) is delivered. A replay that
// ignored the purge would take the NUL for a slot and join two frames.
TEST_F(Replay, PurgeInTheCaptureResetsTheParserAndDropsTheFrameBegun)
{
    std::vector<UrbEvent> events = ftdiFrames(3, 25);
    for (auto& e : ftdiPurge(80)) events.push_back(e);
    events.push_back(bulkIn(ftdiPacket(kIdle | 0x10, {0x00, 0x33, 0x00}), 81));
    events.push_back(bulkIn(ftdiPacket(kIdle, {0x00, 0x44, 0x55}), 82));
    events.push_back(bulkIn(ftdiPacket(kBreakStatus, {0x00}), 110));
    events.push_back(bulkIn(ftdiPacket(kIdle, {0x00, 0x66, 0x77}), 111));
    events.push_back(bulkIn(ftdiPacket(kBreakStatus, {0x00}), 140));
    const Replayed r = replay(write("purge.pcap", events) + "@fast");
    ASSERT_TRUE(r.opened) << r.error;
    ASSERT_FALSE(r.frames.empty());
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, r.frames.back(), (Bytes{0x00, 0x66, 0x77}));
    const Bytes joinedAtTheNul{0x00, 0x33, 0x00, 0x00, 0x44, 0x55};
    const Bytes shiftedAtTheNul{0x00, 0x44, 0x55};
    for (const auto& frame : r.frames) {
        EXPECT_NE(frame, joinedAtTheNul);
        EXPECT_NE(frame, shiftedAtTheNul);
    }
}

// Recorded timing: a capture of 0.5 s is not played at once. (How close
// the rate comes to the capture's is measured by the benchmark.)
TEST_F(Replay, RecordedTimingTakesTheCapturesTime)
{
    const std::string path = write("timed.pcap", ftdiFrames(21, 25));
    const auto start = std::chrono::steady_clock::now();
    const Replayed r = replay(path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.opened) << r.error;
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_FALSE(r.frames.empty());
    EXPECT_TRUE(r.gone);
}

// At the capture's own timing, a frame that ends in its final records (the
// break that closes it, or a Pro widget's last message) is read before the
// interface is gone, even by a receiver that comes to it a little late.
TEST_F(Replay, TheLastFrameIsReadBeforeTheCaptureEnds)
{
    std::vector<UrbEvent> pro;
    for (int n = 0; n < 4; ++n) pro.push_back(bulkIn(ftdiPacket(kIdle, proMessage(frameOf(n, 40))), n * 60.0));
    const std::pair<const char*, std::vector<UrbEvent>> captures[] = {
        {"raw-end.pcap", ftdiFrames(4, 60)},
        {"pro-end.pcap", pro},
    };
    for (const auto& [name, events] : captures) {
        SCOPED_TRACE(name);
        const std::string path = write(name, events);
        for (const auto late : {std::chrono::milliseconds(0), std::chrono::milliseconds(20)}) {
            SCOPED_TRACE("reader late by " + std::to_string(late.count()) + " ms");
            const Replayed r = replay(path, 100000, late);
            ASSERT_TRUE(r.opened) << r.error;
            ASSERT_FALSE(r.frames.empty());
            EXPECT_PRED_FORMAT2(drivertest::sameBytes, r.frames.back(),
                                frameOf(3, std::string(name) == "pro-end.pcap" ? 40 : 100));
            EXPECT_EQ(r.frames.size(), 4u);
            EXPECT_TRUE(r.gone);
        }
    }
}

// The end of the capture: gone, and never played again by itself (a
// replay has no USB identity for the supervisor to look for).
TEST_F(Replay, EndOfCaptureIsTheInterfaceGoneForGood)
{
    const Replayed r = replay(write("end.pcap", ftdiFrames(5, 25)) + "@fast");
    ASSERT_TRUE(r.opened) << r.error;
    EXPECT_EQ(r.frames, expectedFrames(5));
    EXPECT_TRUE(r.gone);
}

TEST_F(Replay, LoopPlaysTheCaptureAgain)
{
    const Replayed r = replay(write("loop.pcap", ftdiFrames(5, 25)) + "@fast@loop", 12);
    ASSERT_TRUE(r.opened) << r.error;
    ASSERT_EQ(r.frames.size(), 12u);
    // Each pass starts without frame sync, as at the start: frames 0..4 again.
    for (std::size_t i = 0; i < r.frames.size(); ++i)
        EXPECT_PRED_FORMAT2(drivertest::sameBytes, r.frames[i], frameOf(static_cast<int>(i % 5)));
    EXPECT_FALSE(r.gone);
}

TEST_F(Replay, BusAddressPicksOneOfSeveralDevices)
{
    auto events = ftdiFrames(4, 25, kDongle, 0);
    const auto other = ftdiFrames(4, 25, {1, 6}, 50);
    events.insert(events.end(), other.begin(), other.end());
    const std::string path = write("two.pcap", events);

    const Replayed ambiguous = replay(path + "@fast");
    EXPECT_FALSE(ambiguous.opened);
    EXPECT_NE(ambiguous.error.find("pick one with #BUS.ADDR: 1.5: FTDI, raw DMX line; 1.6: FTDI, raw DMX line"),
              std::string::npos)
        << ambiguous.error;

    const Replayed picked = replay(path + "#1.6@fast");
    ASSERT_TRUE(picked.opened) << picked.error;
    EXPECT_EQ(picked.frames, expectedFrames(4, 50));
}

// A replay is no device: never listed, never taken without a selection,
// and --list-devices says so.
TEST_F(Replay, ReplaysAreNeverListedNorTakenWithoutSelection)
{
    const std::string path = write("listed.pcap", ftdiFrames(3, 25));
    EXPECT_TRUE(d2xx::listInterfaces().empty());
    char description[d2xx::DESCRIPTION_SIZE];
    EXPECT_EQ(d2xx::listDevices(0, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION),
              d2xx::DEVICE_NOT_FOUND);
    std::string error;
    const auto selection = d2xx::Selection::parse("replay:" + path, error);
    ASSERT_TRUE(selection) << error;
    EXPECT_TRUE(selection->probe(false, &error).empty());
    EXPECT_NE(error.find("is a capture, not a device"), std::string::npos) << error;
}

TEST_F(Replay, SelectionsThatCannotBePlayedAreRefused)
{
    const struct {
        const char* name;
        std::string request;
        std::string error;
    } cases[] = {
        {"missing file", (folder_.path() / "none.pcap").string(), "no such capture file"},
        {"no file", "@fast", "needs a capture file"},
        {"bad device", "x.pcap#1-5", "is not a device in a capture"},
        {"address 0", "x.pcap#1.0", "is not a device in a capture"},
        {"empty capture", write("empty.pcap", {}), "holds no USB device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(d2xx::Selection::parse("replay:" + c.request, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}
