// The host side of a Pro widget: its label-5 messages become frames in the
// receive queue, read back the way the receiver reads them (event wait,
// error word, queue count, one byte, the rest); hostile streams; the probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver_steps.h"
#include "frame_queue.h"
#include "gtest_bytes.h"
#include "pro_streams.h"
#include "pro_widget.h"

using namespace d2xx;
using namespace d2xx::pro;
using protest::Bytes;
using protest::cat;
using protest::dmxPacket;
using protest::frame;
using protest::message;

namespace {

constexpr std::uint32_t kBreakBits = CE_BREAK | CE_FRAME;

template <class Case>
std::string nameOf(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// A receive queue set up as the receiver sets up its interface (line-status
// events; reads that never wait, so a test never blocks), fed by a widget
// whose writer records what the host sent.
struct WidgetOnQueue {
    FrameQueue queue;
    std::vector<Bytes> sent;
    ProWidget widget{queue, [this](std::span<const std::uint8_t> bytes) {
                         sent.emplace_back(bytes.begin(), bytes.end());
                         return true;
                     }};

    WidgetOnQueue()
    {
        queue.setEventMask(EV_ERR);
        COMMTIMEOUTS atOnce{};
        atOnce.ReadIntervalTimeout = FrameQueue::kReadIntervalReturnAtOnce;
        queue.setReadTimeouts(atOnce);
    }
    void receive(const Bytes& bytes) { widget.receive(bytes); }
    // The frame the receiver would read now, if a line event woke it.
    std::optional<drivertest::ReadFrame> readIfWoken()
    {
        if (!queue.eventPending()) return std::nullopt;
        return drivertest::readLikeReceiver(queue);
    }
};

struct FrameCase {
    const char* name;
    Bytes (*make)(std::uint8_t seed);
    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

class ExactFrames : public ::testing::TestWithParam<FrameCase> {};

// Each packet is a frame ready at once (no frame of latency): start code
// and slots exact, the receiver's count exact, nothing of the next frame.
TEST_P(ExactFrames, ReadAsSent)
{
    WidgetOnQueue w;
    for (std::uint8_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const Bytes sent = GetParam().make(k);
        w.receive(dmxPacket(sent));
        const auto got = w.readIfWoken();
        ASSERT_TRUE(got) << "the frame is not ready once its message has ended";
        ASSERT_EQ(got->errors, kBreakBits);
        ASSERT_EQ(got->count, sent.size());
        ASSERT_PRED_FORMAT2(drivertest::sameBytes, got->bytes, sent);
        ASSERT_FALSE(w.queue.eventPending());
    }
    EXPECT_EQ(w.queue.framesDropped(), 0u);
    EXPECT_EQ(w.widget.counters().packetsReceived, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ExactFrames,
    ::testing::Values(FrameCase{"FullFrame", [](std::uint8_t k) { return frame(513, k); }},
                      FrameCase{"199Slots", [](std::uint8_t k) { return frame(200, k); }},
                      FrameCase{"24Slots", [](std::uint8_t k) { return frame(25, k); }},
                      FrameCase{"NonZeroStartCode", [](std::uint8_t k) { return frame(25, k, 0xCC); }},
                      FrameCase{"StartCodeOnly", [](std::uint8_t k) { return Bytes{k}; }}),
    nameOf<FrameCase>);

struct StatusCase {
    const char* name;
    std::uint8_t status;
    std::uint32_t errors;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class StatusBits : public ::testing::TestWithParam<StatusCase> {};

// A packet the widget flags as having lost bytes is never read, neither as
// the first packet nor between good ones; its bits reach the error word and
// the counters, and the good packets around it come through exact.
TEST_P(StatusBits, DropTheFrame)
{
    const auto& [name, status, errors] = GetParam();
    WidgetOnQueue w;
    const auto expectDropped = [&](const char* where) {
        SCOPED_TRACE(where);
        const auto got = w.readIfWoken();
        ASSERT_TRUE(got) << "the error raises no line event";
        EXPECT_EQ(got->errors, errors | kBreakBits);
        EXPECT_EQ(got->count, 0u);
        EXPECT_TRUE(got->bytes.empty()) << drivertest::hex(got->bytes);
    };
    const auto expectFrame = [&](const Bytes& sent) {
        const auto got = w.readIfWoken();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->errors, kBreakBits);
        EXPECT_PRED_FORMAT2(drivertest::sameBytes, got->bytes, sent);
    };

    w.receive(dmxPacket(frame(25, 1), status));
    expectDropped("first packet");
    w.receive(dmxPacket(frame(200, 2)));
    expectFrame(frame(200, 2));
    w.receive(dmxPacket(frame(513, 3), status));
    expectDropped("between good packets");
    w.receive(dmxPacket(frame(513, 4)));
    expectFrame(frame(513, 4));

    const LineCounters line = w.queue.counters();
    EXPECT_EQ(line.framesDropped, 2u);
    EXPECT_EQ(line.overruns, 2u);
    EXPECT_EQ(w.widget.counters().packetsWithLoss, 2u);
    EXPECT_EQ(w.widget.counters().packetsReceived, 4u);
}

INSTANTIATE_TEST_SUITE_P(Bits, StatusBits,
                         ::testing::Values(StatusCase{"QueueOverflow", 0x01, CE_RXOVER},
                                           StatusCase{"Overrun", 0x02, CE_OVERRUN},
                                           StatusCase{"Both", 0x03, CE_RXOVER | CE_OVERRUN}),
                         nameOf<StatusCase>);

// The frame is closed by its message's end byte, never before, wherever the
// transport splits the message.
TEST(ProWidget, MessageSplitAtEveryPosition)
{
    const Bytes sent = frame(200, 5, 0x17);
    const Bytes packet = dmxPacket(sent);
    const std::span<const std::uint8_t> all(packet);
    for (std::size_t at = 1; at < all.size(); ++at) {
        SCOPED_TRACE("split at byte " + std::to_string(at));
        WidgetOnQueue w;
        w.widget.receive(all.first(at));
        ASSERT_FALSE(w.queue.eventPending()) << "a frame before its message ended";
        w.widget.receive(all.subspan(at));
        const auto got = w.readIfWoken();
        ASSERT_TRUE(got);
        ASSERT_PRED_FORMAT2(drivertest::sameBytes, got->bytes, sent);
    }
}

// Several packets in one read: each is its own frame; a receiver that
// wakes only after all of them gets the newest, as when it falls behind.
TEST(ProWidget, SeveralPacketsInOneRead)
{
    WidgetOnQueue w;
    w.receive(cat({dmxPacket(frame(25, 1)), dmxPacket(frame(513, 2)), dmxPacket(frame(200, 3))}));
    EXPECT_EQ(w.queue.framesClosed(), 3u);
    const auto got = w.readIfWoken();
    ASSERT_TRUE(got);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got->bytes, frame(200, 3));
    EXPECT_FALSE(w.readIfWoken());
}

// A hostile stream and the frames that must come out of it, in order.
struct HostileStream {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
    std::uint64_t messagesDropped;  // by the parser
    std::uint64_t packetsIgnored;   // label 5 without a start code, or over 512 slots
    friend void PrintTo(const HostileStream& h, std::ostream* os) { *os << h.name; }
};

const Bytes A = frame(25, 1);
const Bytes B = frame(200, 2);
const Bytes C = frame(513, 3);

Bytes withoutEnd(Bytes message)
{
    message.back() = 0x00;
    return message;
}

Bytes firstBytes(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

// Bytes no parser should take for a start: pseudo-random, 0xE7 among them,
// never 0x7E.
Bytes garbage(std::size_t count)
{
    Bytes g(count);
    std::uint32_t x = 12345;
    for (auto& b : g) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
        if (b == kStartOfMessage) b = kEndOfMessage;
    }
    return g;
}

std::vector<HostileStream> hostileStreams()
{
    const Bytes tooLong = cat({{0x7E, ReceivedDmxPacket, 0x59, 0x02}, Bytes(601, 0x11), {kEndOfMessage}});
    // A message whose declared length takes in a whole packet, and whose
    // end byte is missing: the packet inside must come out on its own.
    const Bytes inner = dmxPacket(B);
    const Bytes outer = cat({{0x7E, ReceivedDmxPacket, static_cast<std::uint8_t>(inner.size() + 1), 0, 0x00}, inner,
                             {0x00}});
    Bytes packetsAfterTruncation = dmxPacket(B);
    for (int i = 0; i < 10; ++i) packetsAfterTruncation = cat({packetsAfterTruncation, dmxPacket(A)});
    std::vector<Bytes> framesAfterTruncation{B};
    for (int i = 0; i < 10; ++i) framesAfterTruncation.push_back(A);
    return {
        {"LengthOver600", cat({tooLong, dmxPacket(A)}), {A}, 1, 0},
        {"LengthFFFF", cat({{0x7E, ReceivedDmxPacket, 0xFF, 0xFF}, dmxPacket(A)}), {A}, 1, 0},
        // A's own slot 2 (0x7E) starts a message when A is scanned again.
        {"MissingEnd", cat({withoutEnd(dmxPacket(A)), dmxPacket(B)}), {B}, 2, 0},
        {"PacketInsideAMessageMissingItsEnd", cat({outer, dmxPacket(A)}), {B, A}, 1, 0},
        // A packet cut short: its declared 514 bytes take in the packets
        // after it; where its end should be, the next start is found again.
        // Also C's slot 2 starts one more broken message.
        {"TruncatedPacket", cat({firstBytes(dmxPacket(C), 10), packetsAfterTruncation}), framesAfterTruncation, 2, 0},
        {"EndAndStartInsideData", cat({dmxPacket(A), dmxPacket(C)}), {A, C}, 0, 0},
        {"GarbageBefore", cat({garbage(64), dmxPacket(A), garbage(3), dmxPacket(B)}), {A, B}, 0, 0},
        {"StartInsideGarbage", cat({{0x11, 0x7E, 0x22, 0x33}, dmxPacket(A)}), {A}, 1, 0},
        {"TruncatedHeader", cat({{0x7E, ReceivedDmxPacket}, dmxPacket(A)}), {A}, 1, 0},
        {"RunOfStarts", cat({Bytes(10, 0x7E), dmxPacket(A)}), {A}, 10, 0},
        {"LengthZero", cat({message(ReceivedDmxPacket, {}), dmxPacket(A)}), {A}, 0, 1},
        {"StatusWithoutStartCode", cat({message(ReceivedDmxPacket, {0}), dmxPacket(A)}), {A}, 0, 1},
        {"Over512Slots", cat({message(ReceivedDmxPacket, Bytes(515, 0)), dmxPacket(A)}), {A}, 0, 1},
        {"UnknownLabels",
         cat({message(0x63, {1, 2, 3}), message(ChangeOfStateReceived, Bytes(40, 5)), dmxPacket(A),
              message(0xFF, {}), message(ReceiveDmxOnChange, {1}), dmxPacket(B)}),
         {A, B},
         0,
         0},
        {"EndsInsideAPacket", cat({dmxPacket(A), firstBytes(dmxPacket(B), 100)}), {A}, 0, 0},
    };
}

class Hostile : public ::testing::TestWithParam<HostileStream> {};

// In one read, straight through the parser: exactly the frames listed.
TEST_P(Hostile, ParserFindsEveryFrame)
{
    const HostileStream& h = GetParam();
    MessageParser parser;
    std::vector<Bytes> frames;
    parser.feed(h.stream, [&](std::uint8_t label, std::span<const std::uint8_t> data) {
        if (label == ReceivedDmxPacket && data.size() >= kMinDmxPacketLength && data.size() <= kMaxDmxPacketLength)
            frames.emplace_back(data.begin() + 1, data.end());
    });
    ASSERT_EQ(frames.size(), h.frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_PRED_FORMAT2(drivertest::sameBytes, frames[i], h.frames[i]);
    EXPECT_EQ(parser.messagesDropped(), h.messagesDropped);
}

// One byte per read through the widget, the receiver reading whenever it is
// woken: every frame it reads is exact and in order, the last one comes
// out, and a frame it misses was only passed over by a newer one that
// closed in the same read (the parser finding several when it scans a
// dropped message again).
TEST_P(Hostile, ReceiverReadsOnlyWholeFrames)
{
    const HostileStream& h = GetParam();
    WidgetOnQueue w;
    std::vector<Bytes> read;
    for (const std::uint8_t byte : h.stream) {
        w.widget.receive(std::span(&byte, 1));
        if (const auto got = w.readIfWoken()) read.push_back(got->bytes);
    }
    EXPECT_EQ(w.queue.framesClosed(), h.frames.size());
    EXPECT_EQ(read.size() + w.queue.framesDropped() + w.queue.framesReplaced(), h.frames.size());
    auto expected = h.frames.begin();
    for (const Bytes& got : read) {
        expected = std::find(expected, h.frames.end(), got);
        ASSERT_NE(expected, h.frames.end()) << "read out of order or never sent: " << drivertest::hex(got);
        ++expected;
    }
    if (!h.frames.empty()) {
        ASSERT_FALSE(read.empty());
        EXPECT_PRED_FORMAT2(drivertest::sameBytes, read.back(), h.frames.back());
    }
    EXPECT_EQ(w.widget.counters().messagesDropped, h.messagesDropped);
    EXPECT_EQ(w.widget.counters().packetsIgnored, h.packetsIgnored);
}

INSTANTIATE_TEST_SUITE_P(Streams, Hostile, ::testing::ValuesIn(hostileStreams()), nameOf<HostileStream>);

TEST(ProWidget, StartReceivingAsksForEveryPacket)
{
    WidgetOnQueue w;
    ASSERT_TRUE(w.widget.startReceiving());
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, w.sent[0], (Bytes{0x7E, ReceiveDmxOnChange, 1, 0, 0, 0xE7}));
}

// --- Probe ------------------------------------------------------------------

// Plays the widget on its own thread, which is also the host's transport
// thread: it hears what the host writes and answers each request with the
// bytes given for its label, fed to the host's receive() one byte at a
// time. Records only; the test checks on its own thread after stop().
class Responder {
public:
    Responder(Bytes serialReply, Bytes parametersReply)
        : serialReply_(std::move(serialReply)), parametersReply_(std::move(parametersReply))
    {
    }
    ~Responder() { stop(); }

    ProWidget::Writer writer()
    {
        return [this](std::span<const std::uint8_t> bytes) {
            std::lock_guard lock(mutex_);
            inbox_.emplace_back(bytes.begin(), bytes.end());
            changed_.notify_all();
            return true;
        };
    }
    void start(ProWidget& widget)
    {
        thread_ = std::thread([this, &widget] { run(widget); });
    }
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }
    // What the host sent, message by message. After stop().
    const std::vector<Bytes>& heard() const { return heard_; }

private:
    void run(ProWidget& widget)
    {
        MessageParser parser;
        for (;;) {
            Bytes bytes;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
                if (inbox_.empty()) return;
                bytes = std::move(inbox_.front());
                inbox_.pop_front();
            }
            std::vector<Bytes> replies;
            parser.feed(bytes, [&](std::uint8_t label, std::span<const std::uint8_t> data) {
                heard_.push_back(message(label, Bytes(data.begin(), data.end())));
                if (label == GetWidgetSerialNumber) replies.push_back(serialReply_);
                if (label == GetWidgetParameters) replies.push_back(parametersReply_);
            });
            for (const Bytes& reply : replies)
                for (const std::uint8_t byte : reply) widget.receive(std::span(&byte, 1));
        }
    }

    const Bytes serialReply_;
    const Bytes parametersReply_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Bytes> inbox_;
    bool stopping_ = false;
    std::vector<Bytes> heard_;
    std::thread thread_;
};

const Bytes kSerialReply = message(GetWidgetSerialNumber, {0x78, 0x56, 0x34, 0x12});
const Bytes kParametersReply = message(GetWidgetParameters, {44, 1, 9, 1, 40});

struct ProbeCase {
    const char* name;
    Bytes serialReply;
    Bytes parametersReply;
    std::optional<std::uint32_t> serial;
    std::optional<std::uint16_t> firmware;  // neither: the probe finds no widget
    friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, FindsAWidgetByAWellFormedReply)
{
    const ProbeCase& c = GetParam();
    FrameQueue queue;
    Responder responder(c.serialReply, c.parametersReply);
    ProWidget widget(queue, responder.writer());
    responder.start(widget);
    const auto info = widget.probe();
    responder.stop();

    const std::vector<Bytes> requests{message(GetWidgetSerialNumber, {}), message(GetWidgetParameters, {0, 0})};
    EXPECT_EQ(responder.heard(), requests);
    if (!c.serial && !c.firmware) {
        EXPECT_FALSE(info) << info->describe();
        return;
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serialNumber, c.serial);
    EXPECT_EQ(info->firmwareVersion, c.firmware);
}

const Bytes kFrames = cat({dmxPacket(frame(25, 1)), dmxPacket(frame(513, 2))});

INSTANTIATE_TEST_SUITE_P(
    Replies, Probe,
    ::testing::Values(
        ProbeCase{"Both", kSerialReply, kParametersReply, 12345678u, std::uint16_t{0x012C}},
        ProbeCase{"SerialOnly", kSerialReply, {}, 12345678u, std::nullopt},
        ProbeCase{"ParametersOnly", {}, kParametersReply, std::nullopt, std::uint16_t{0x012C}},
        ProbeCase{"ShortestParameters", {}, message(GetWidgetParameters, {5, 2}), std::nullopt, std::uint16_t{0x0205}},
        ProbeCase{"RepliesAmidFramesAndGarbage", cat({kFrames, {0x00, 0xE7, 0x7E}, kSerialReply}),
                  cat({kFrames, kParametersReply}), 12345678u, std::uint16_t{0x012C}},
        ProbeCase{"Silence", {}, {}, std::nullopt, std::nullopt},
        ProbeCase{"OnlyFrames", kFrames, message(ChangeOfStateReceived, Bytes(10, 1)), std::nullopt, std::nullopt},
        ProbeCase{"SerialThreeBytesParametersOneByte", message(GetWidgetSerialNumber, {0x78, 0x56, 0x34}),
                  message(GetWidgetParameters, {44}), std::nullopt, std::nullopt},
        ProbeCase{"SerialFiveBytesParametersEmpty", message(GetWidgetSerialNumber, {0x78, 0x56, 0x34, 0x12, 0}),
                  message(GetWidgetParameters, {}), std::nullopt, std::nullopt},
        ProbeCase{"SerialNotDecimal", message(GetWidgetSerialNumber, {0x7A, 0x56, 0x34, 0x12}), {}, std::nullopt,
                  std::nullopt},
        ProbeCase{"RepliesWithoutTheirEnd", withoutEnd(kSerialReply), withoutEnd(kParametersReply), std::nullopt,
                  std::nullopt},
        ProbeCase{"RepliesWithTheirLabelsSwapped", message(GetWidgetParameters, {44}),
                  message(GetWidgetSerialNumber, {1, 2, 3}), std::nullopt, std::nullopt}),
    nameOf<ProbeCase>);

// A reply that came before the probe began is not an answer to it.
TEST(ProWidget, ProbeIgnoresRepliesFromBefore)
{
    FrameQueue queue;
    Responder silent({}, {});
    ProWidget widget(queue, silent.writer());
    widget.receive(cat({kSerialReply, kParametersReply}));
    silent.start(widget);
    const auto info = widget.probe(std::chrono::milliseconds(50));
    silent.stop();
    EXPECT_FALSE(info);
}

TEST(ProWidget, ProbeFailsWhenTheWriteFails)
{
    FrameQueue queue;
    int writes = 0;
    ProWidget widget(queue, [&writes](std::span<const std::uint8_t>) {
        ++writes;
        return false;
    });
    EXPECT_FALSE(widget.probe());
    EXPECT_EQ(writes, 1) << "a second request after the first could not be written";
    EXPECT_FALSE(widget.startReceiving());
}

}  // namespace
