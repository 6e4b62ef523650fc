// The FTDI packet parser, packet by packet: what each packet (or sequence of
// packets) turns into on the line (data bytes, breaks, line errors).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "d2xx.h"
#include "frame_queue.h"
#include "ftdi_packets.h"
#include "gtest_bytes.h"

using d2xx::ftdi::PacketParser;

namespace {

constexpr std::uint8_t OE = 0x02, PE = 0x04, FE = 0x08, BI = 0x10, IDLE = 0x60;

// Records the line events as text: "d:00 ff" for data, "B" for a break,
// "e:8" for an error word (hex).
class Recorder : public d2xx::ftdi::LineSink {
public:
    std::vector<std::string> events;
    void lineBytes(const std::uint8_t* data, std::size_t count) override
    {
        std::string text = "d:";
        for (std::size_t i = 0; i < count; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", data[i]);
            text += hex;
        }
        events.push_back(text);
    }
    void lineBreak() override { events.push_back("B"); }
    void lineError(std::uint32_t bits) override
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "e:%x", bits);
        events.push_back(hex);
    }
};

// Hands the line events to a receive queue, as the backend does.
struct QueueSink : d2xx::ftdi::LineSink {
    d2xx::FrameQueue& q;
    explicit QueueSink(d2xx::FrameQueue& queue) : q(queue) {}
    void lineBytes(const std::uint8_t* d, std::size_t n) override { q.receiveBytes(d, n); }
    void lineBreak() override { q.receiveBreak(); }
    void lineError(std::uint32_t e) override { q.receiveLineError(e); }
};

std::vector<std::uint8_t> packet(std::uint8_t status, std::vector<std::uint8_t> data)
{
    std::vector<std::uint8_t> p{0x01, status};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

using Bytes = std::vector<std::uint8_t>;
using Packets = std::vector<Bytes>;
using Events = std::vector<std::string>;

Events parse(const Packets& packets)
{
    PacketParser parser;
    Recorder sink;
    for (const auto& p : packets) parser.packet(p.data(), p.size(), sink);
    return sink.events;
}

std::string show(const Events& events)
{
    std::string text;
    for (const auto& e : events) text += (text.empty() ? "" : " | ") + e;
    return text;
}

std::string showFrames(const Packets& frames)
{
    std::string text;
    for (const auto& f : frames) text += (text.empty() ? "" : " | ") + drivertest::hex(f);
    return text;
}

// A case's name in the test list: its row's name.
template <class Case>
std::string nameOf(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Packets in, and the line events they must give.
struct PacketCase {
    const char* name;
    Packets packets;
    Events expected;
    friend void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<PacketCase> packetCases()
{
    return {
        {"StatusOnlyNothing", {packet(IDLE, {})}, {}},
        {"StatusOnlyWithBiFeOeIgnored", {packet(IDLE | BI | FE | OE, {})}, {}},
        {"PlainData", {packet(IDLE, {0x01, 0x02, 0x03})}, {"d:01 02 03"}},
        {"NulAndFfWithoutBiAreData", {packet(IDLE, {0x00, 0xff, 0x00})}, {"d:00 ff 00"}},
        {"BreakAlone", {packet(BI | FE, {0x00})}, {"B"}},
        {"BreakAtTheEndOfData", {packet(BI | FE, {0x10, 0x11, 0x00})}, {"d:10 11", "B"}},
        {"NulSlotRightBeforeTheBreakNul", {packet(BI | FE, {0x10, 0x00, 0x00})}, {"d:10 00", "B"}},
        {"FfSlotRightBeforeTheBreakNul", {packet(BI | FE, {0xff, 0x00})}, {"d:ff", "B"}},
        {"BiWithoutFeStillABreak", {packet(BI, {0x42, 0x00})}, {"d:42", "B"}},
        {"BiButLastByteNotNulDataNoBreak", {packet(BI, {0x00, 0x42})}, {"d:00 42"}},
        {"BiAndFeLastByteNotNulDataAndAFramingError", {packet(BI | FE, {0x00, 0x42})}, {"d:00 42", "e:8"}},
        {"FramingErrorAlone", {packet(FE, {0x55})}, {"d:55", "e:8"}},
        {"ParityError", {packet(PE, {0x55})}, {"d:55", "e:4"}},
        {"OverrunWithData", {packet(OE, {0x01, 0x02})}, {"d:01 02", "e:2"}},
        {"OverrunAndFramingError", {packet(OE | FE, {0x01})}, {"d:01", "e:a"}},
        {"OverrunInABreakPacketDataOverrunThenTheBreak", {packet(OE | BI | FE, {0x07, 0x00})}, {"d:07", "e:2", "B"}},

        // BI persisting into the next packet: one break, not two.
        {"PersistingBiPacketEndsInANulSlot",
         {packet(BI | FE, {0x00}), packet(BI, {0x00, 0xff, 0x00})},
         {"B", "d:00 ff 00"}},
        {"PersistingBiAndFeStartCodeOnlyNul", {packet(BI | FE, {0x00}), packet(BI | FE, {0x00})}, {"B", "d:00"}},
        {"PersistingBiWithOeEndsInANulSlotStillData",
         {packet(BI | FE, {0x00}), packet(BI | OE, {0x00, 0x05, 0x00})},
         {"B", "d:00 05 00", "e:2"}},
        {"BreakPacketWithOeRightAfterABreakPacketTwoBreaks",
         {packet(BI | FE, {0x00}), packet(BI | FE | OE, {0x00})},
         {"B", "e:2", "B"}},
        // A frame's bytes lost whole between two breaks; BI of the second
        // persists into the next frame's first packet, which the chip cuts
        // after a 0x00 slot.
        {"FrameLostWholeThenBiPersistingFromTheSecondBreak",
         {packet(BI | FE, {0x05, 0x00}), packet(BI | FE | OE, {0x00}), packet(BI, {0x00, 0x11, 0x00}),
          packet(IDLE, {0x22}), packet(BI | FE, {0x33, 0x00})},
         {"d:05", "B", "e:2", "B", "d:00 11 00", "d:22", "d:33", "B"}},
        {"PersistingBiOverrunStillReported",
         {packet(BI | FE, {0x00}), packet(BI | OE, {0x00, 0x05})},
         {"B", "d:00 05", "e:2"}},
        {"PersistingBiSurvivesStatusOnlyPackets",
         {packet(BI | FE, {0x00}), packet(BI, {}), packet(IDLE, {}), packet(BI | FE, {0x00, 0x00})},
         {"B", "d:00 00"}},
        {"BiClearAfterTheBreakALaterBreakCountsAgain",
         {packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01}), packet(BI | FE, {0x02, 0x00})},
         {"B", "d:00 01", "d:02", "B"}},
        {"PersistenceLastsOneDataPacketOnly",
         {packet(BI | FE, {0x00}), packet(BI, {0x00, 0x01}), packet(BI | FE, {0x02, 0x00})},
         {"B", "d:00 01", "d:02", "B"}},
        {"AfterTheBreakPacketFeWithoutBiIsAFramingError",
         {packet(BI | FE, {0x00}), packet(FE, {0x00, 0x01})},
         {"B", "d:00 01", "e:8"}},
        {"AFullPacketOf62DataBytesEndingWithTheBreak",
         {packet(BI | FE,
                 [] {
                     Bytes d(62, 0x33);
                     d.back() = 0x00;
                     return d;
                 }())},
         {"d:" +
              [] {
                  std::string s;
                  for (int i = 0; i < 61; ++i) s += i ? " 33" : "33";
                  return s;
              }(),
          "B"}},
    };
}

class PacketsGive : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketsGive, TheirLineEvents)
{
    const PacketCase& c = GetParam();
    EXPECT_EQ(show(parse(c.packets)), show(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Packets, PacketsGive, ::testing::ValuesIn(packetCases()), nameOf<PacketCase>);

// A transfer of several packets is cut at the maximum packet size.
TEST(PacketParser, TransferSplitsPackets)
{
    Bytes transfer;
    auto full = packet(IDLE, Bytes(62, 0xaa));
    transfer.insert(transfer.end(), full.begin(), full.end());
    auto tail = packet(BI | FE, {0xbb, 0x00});
    transfer.insert(transfer.end(), tail.begin(), tail.end());
    PacketParser parser;
    Recorder sink;
    parser.transfer(transfer.data(), transfer.size(), 64, sink);
    ASSERT_EQ(sink.events.size(), std::size_t{3}) << show(sink.events);
    ASSERT_EQ(sink.events[1], std::string("d:bb"));
    ASSERT_EQ(sink.events[2], std::string("B"));
    ASSERT_EQ(parser.packets(), std::uint64_t{2});
    ASSERT_EQ(parser.breaks(), std::uint64_t{1});

    // High-speed chips: 512-byte packets.
    Bytes big(512 + 3, 0x11);
    big[0] = 0x01;
    big[1] = IDLE;
    big[512] = 0x01;
    big[513] = BI | FE;
    big[514] = 0x00;
    Recorder hs;
    PacketParser parser2;
    parser2.transfer(big.data(), big.size(), 512, hs);
    ASSERT_EQ(hs.events.size(), std::size_t{2}) << show(hs.events);
    EXPECT_EQ(hs.events[1], std::string("B"));
}

TEST(PacketParser, ResetForgetsTheBreak)
{
    PacketParser parser;
    Recorder sink;
    auto brk = packet(BI | FE, {0x00});
    parser.packet(brk.data(), brk.size(), sink);
    ASSERT_TRUE(parser.afterBreak());
    parser.reset();
    parser.packet(brk.data(), brk.size(), sink);
    EXPECT_EQ(parser.breaks(), std::uint64_t{2});
}

// The parser feeding a receive queue, packet by packet.
struct ParserIntoQueue {
    ParserIntoQueue() { queue.setEventMask(d2xx::EV_ERR); }
    void feed(std::uint8_t status, Bytes data)
    {
        const auto p = packet(status, std::move(data));
        parser.packet(p.data(), p.size(), sink);
    }
    d2xx::FrameQueue queue;
    QueueSink sink{queue};
    PacketParser parser;
};

// Through a FrameQueue, packets with the awkward placements give exact
// frames to a reader that reads the queue count after each event.
TEST(PacketParser, FramesThroughTheQueue)
{
    ParserIntoQueue line;
    d2xx::FrameQueue& queue = line.queue;
    auto feed = [&](std::uint8_t status, Bytes data) { line.feed(status, std::move(data)); };
    auto takeFrame = [&] {
        std::uint32_t event = 0;
        if (!queue.waitEvent(event)) return Bytes{0xEE};
        queue.clearErrors();
        Bytes frame(queue.queueStatus());
        std::uint32_t got = 0;
        queue.read(frame.data(), static_cast<std::uint32_t>(frame.size()), got);
        frame.resize(got);
        return frame;
    };
    feed(BI | FE, {0x00});                      // sync
    feed(BI, {0x00, 0xff, 0x00});               // persisting BI, ends with a 0x00 slot
    feed(IDLE, {0x01, 0x00});
    feed(BI | FE, {0x00, 0x00});                // 0x00 slot then the break
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, takeFrame(), (Bytes{0x00, 0xff, 0x00, 0x01, 0x00, 0x00}));
    feed(BI | FE, {0x00, 0xff});                // persisting BI|FE, no NUL at the end
    feed(BI | FE, {0x00});                      // break alone
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, takeFrame(), (Bytes{0x00, 0xff}));
    EXPECT_EQ(queue.queueStatus(), 0u);
}

// A purge takes the chip's bytes, not its line status: BI may still be set
// in the first packet after it, from a break the purge took away, and a
// start code (or a 0x00 slot) at that packet's end looks like a break. The
// frame that would begin there is shifted by a slot, so no frame begins at
// the first break after a reset: the first one read is the next whole frame.
TEST(PacketParser, NoFrameBeginsAtTheFirstBreakAfterAReset)
{
    ParserIntoQueue line;
    d2xx::FrameQueue& queue = line.queue;
    PacketParser& parser = line.parser;
    auto feed = [&](std::uint8_t status, Bytes data) { line.feed(status, std::move(data)); };
    feed(BI | FE, {0x00});
    feed(IDLE, {0x00, 0x33});
    parser.reset();  // the purge, as the device does it
    queue.clear();
    feed(BI, {0x00});                // the start code, BI still set
    feed(IDLE, {0x00, 0x10, 0x20});  // slots 1 to 3
    feed(BI | FE, {0x00});           // the break
    EXPECT_EQ(queue.queueStatus(), 0u) << "a frame shifted by a slot is ready";
    feed(IDLE, {0x00, 0x00, 0x10, 0x20});  // the next frame, whole
    feed(BI | FE, {0x00});
    Bytes frame(queue.queueStatus());
    std::uint32_t got = 0;
    queue.read(frame.data(), static_cast<std::uint32_t>(frame.size()), got);
    frame.resize(got);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, frame, (Bytes{0x00, 0x00, 0x10, 0x20}));
}

// Packets after which a frame is damaged (bytes missing from it, or a byte
// that came with a framing or parity error in it), and the frames a reader
// must get from them.
struct DamagedFrameCase {
    const char* name;
    Packets packets;
    Packets frames;
    friend void PrintTo(const DamagedFrameCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<DamagedFrameCase> damagedFrameCases()
{
    return {
        {"EightBytesLostMidFrameOeInTheNextPacket",
         {packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01, 0x02, 0x03}), packet(OE, {0x0c, 0x0d}),
          packet(BI | FE, {0x0e, 0x00}), packet(IDLE, {0x00, 0x21, 0x22}), packet(BI | FE, {0x23, 0x00})},
         {{0x00, 0x21, 0x22, 0x23}}},
        {"OeInTheBreakPacket",
         {packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01}), packet(OE | BI | FE, {0x05, 0x00}),
          packet(IDLE, {0x00, 0x21}), packet(BI | FE, {0x22, 0x00})},
         {{0x00, 0x21, 0x22}}},
        {"FrameLostWholeThenBiPersistingFromTheSecondBreak",
         {packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01, 0x02}), packet(BI | FE, {0x03, 0x00}),
          packet(BI | FE | OE, {0x00}), packet(BI, {0x00, 0x11, 0x00}), packet(IDLE, {0x22}),
          packet(BI | FE, {0x33, 0x00}), packet(IDLE, {0x00, 0x44}), packet(BI | FE, {0x55, 0x00})},
         {{0x00, 0x01, 0x02, 0x03}, {0x00, 0x11, 0x00, 0x22, 0x33}, {0x00, 0x44, 0x55}}},
        // Noise in the mark after a frame: a byte with FE and no break, which
        // would be the frame's last slot.
        {"NoiseByteInTheMarkAfterAFrame",
         {packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01, 0x02}), packet(FE, {0x55}), packet(BI | FE, {0x00}),
          packet(IDLE, {0x00, 0x21}), packet(BI | FE, {0x22, 0x00})},
         {{0x00, 0x21, 0x22}}},
        {"SlotWithAFramingErrorMidFrame",
         {packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01}), packet(FE, {0x02, 0x7f}), packet(IDLE, {0x04}),
          packet(BI | FE, {0x05, 0x00}), packet(IDLE, {0x00, 0x21}), packet(BI | FE, {0x22, 0x00})},
         {{0x00, 0x21, 0x22}}},
        {"StartCodeWithAFramingErrorRightAfterTheBreakPacket",
         {packet(BI | FE, {0x00}), packet(FE, {0x00, 0x01}), packet(BI | FE, {0x02, 0x00}),
          packet(IDLE, {0x00, 0x21}), packet(BI | FE, {0x22, 0x00})},
         {{0x00, 0x21, 0x22}}},
        {"SlotWithAParityError",
         {packet(BI | FE, {0x00}), packet(IDLE, {0x00, 0x01}), packet(PE, {0x02}), packet(BI | FE, {0x03, 0x00}),
          packet(IDLE, {0x00, 0x21}), packet(BI | FE, {0x22, 0x00})},
         {{0x00, 0x21, 0x22}}},
    };
}

// A damaged frame never reaches a reader (its slots would be shifted, or
// one of them is no level anyone sent), and the frames around it come out
// exact. The reader runs the receiver's pass after every packet: event
// wait, error word, queue count, one byte, the rest.
class DamagedFrame : public ::testing::TestWithParam<DamagedFrameCase> {};

TEST_P(DamagedFrame, NeverReachesAReader)
{
    const DamagedFrameCase& c = GetParam();
    d2xx::FrameQueue queue;
    queue.setEventMask(d2xx::EV_ERR);
    d2xx::COMMTIMEOUTS atOnce{};
    atOnce.ReadIntervalTimeout = d2xx::FrameQueue::kReadIntervalReturnAtOnce;
    queue.setReadTimeouts(atOnce);
    QueueSink sink(queue);
    PacketParser parser;
    Packets read;
    for (const auto& p : c.packets) {
        parser.packet(p.data(), p.size(), sink);
        while (queue.eventPending()) {
            std::uint32_t event = 0;
            ASSERT_TRUE(queue.waitEvent(event));
            if ((queue.clearErrors() & (d2xx::CE_BREAK | d2xx::CE_FRAME)) == 0) continue;
            std::uint32_t n = queue.queueStatus();
            if (n == 0 || n > 513) n = 513;
            Bytes frame(n);
            std::uint32_t gotStart = 0, gotSlots = 0;
            queue.read(frame.data(), 1, gotStart);
            if (gotStart == 0) continue;
            queue.read(frame.data() + 1, n - 1, gotSlots);
            frame.resize(1 + gotSlots);
            read.push_back(frame);
        }
    }
    EXPECT_EQ(showFrames(read), showFrames(c.frames));
}

INSTANTIATE_TEST_SUITE_P(Packets, DamagedFrame, ::testing::ValuesIn(damagedFrameCases()), nameOf<DamagedFrameCase>);

}  // namespace

// A Pro widget's link: every packet's data in order, status bytes stripped,
// whatever the status says (a 0x00 ending a packet with BI set is data
// here); status-only packets carry nothing.
TEST(StripStatusBytes, EveryPacketsDataInOrder)
{
    Bytes transfer;
    // In one transfer every packet but the last is full size.
    for (const auto& p : Packets{packet(IDLE, Bytes(62, 0x7E)), packet(IDLE | BI | FE, {0x05, 0x00})})
        transfer.insert(transfer.end(), p.begin(), p.end());
    const Bytes statusOnly = packet(IDLE, {});
    Recorder sink;
    d2xx::ftdi::stripStatusBytes(transfer.data(), transfer.size(), 64, sink);
    d2xx::ftdi::stripStatusBytes(statusOnly.data(), statusOnly.size(), 64, sink);
    ASSERT_EQ(sink.events.size(), 2u) << show(sink.events);
    EXPECT_EQ(sink.events[0].size(), 2u + 62u * 3u - 1u);  // "d:7e 7e ... 7e"
    EXPECT_EQ(sink.events[1], "d:05 00");
}

// Bytes lost on the link (OE): the overrun is told before the packet's
// data, which follow the gap, so that the widget's stream can be reset
// before a message cut by the gap takes them for its rest. Parity and
// framing bits mean nothing on this link; a status-only packet tells
// nothing, as on the DMX line.
TEST(StripStatusBytes, OverrunComesBeforeTheBytesAfterTheGap)
{
    Bytes transfer;
    for (const auto& p : Packets{packet(IDLE, Bytes(62, 0x11)), packet(IDLE | OE | FE | PE, {0x7E, 0x05})})
        transfer.insert(transfer.end(), p.begin(), p.end());
    const Bytes statusOnly = packet(IDLE | OE, {});
    Recorder sink;
    d2xx::ftdi::stripStatusBytes(transfer.data(), transfer.size(), 64, sink);
    d2xx::ftdi::stripStatusBytes(statusOnly.data(), statusOnly.size(), 64, sink);
    ASSERT_EQ(sink.events.size(), 3u) << show(sink.events);
    EXPECT_EQ(sink.events[1], "e:2");
    EXPECT_EQ(sink.events[2], "d:7e 05");
}
