// The receive queue and line events, read the way the receiver reads them:
// event wait, error word, queue count n, one byte, then n - 1 bytes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "driver_steps.h"
#include "frame_queue.h"
#include "gtest_bytes.h"

using namespace d2xx;
using drivertest::BlockingCall;
using drivertest::OpenInterface;
using drivertest::readLikeReceiver;
using Mode = VirtualDmxInterface::Mode;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A frame of `length` bytes (start code included) that differs from frame
// `seed + 1` in every byte.
Bytes distinctFrame(std::size_t length, std::uint8_t seed)
{
    Bytes frame(length);
    for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return frame;
}

void send(VirtualDmxInterface& dmx, const Bytes& frame)
{
    dmx.sendFrame(frame[0], std::span<const std::uint8_t>(frame).subspan(1));
}

Bytes readUpTo(Handle h, std::uint32_t count)
{
    Bytes buffer(count);
    std::uint32_t got = 0;
    if (!readFile(h, buffer.data(), count, &got, nullptr)) return {};
    buffer.resize(got);
    return buffer;
}

constexpr std::uint32_t kBreakBits = CE_BREAK | CE_FRAME;

// A case's name in the test list: its row's name.
template <class Case>
std::string nameOf(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

struct FrameLength {
    const char* name;
    int length;  // start code included
    friend void PrintTo(const FrameLength& f, std::ostream* os) { *os << f.name; }
};

class ExactFrames : public ::testing::TestWithParam<FrameLength> {};

TEST_P(ExactFrames, ReadWhole)
{
    const int length = GetParam().length;
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 512));
    for (std::uint8_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const Bytes frame = distinctFrame(static_cast<std::size_t>(length), k);
        send(*line.dmx, frame);
        const auto got = readLikeReceiver(line.handle);
        ASSERT_TRUE(got.waited);
        ASSERT_EQ(got.errors & kBreakBits, kBreakBits);
        ASSERT_EQ(got.count, std::uint32_t(length));
        ASSERT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, frame);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ExactFrames,
                         ::testing::Values(FrameLength{"StartCodeOnly", 1}, FrameLength{"OneSlot", 2},
                                           FrameLength{"99Slots", 100}, FrameLength{"FullFrame", 513}),
                         nameOf<FrameLength>);

// What the line carries before the first frame that a break closes.
struct LineBeforeFirstFrame {
    const char* name;
    Bytes partial;
    int breaks;
    friend void PrintTo(const LineBeforeFirstFrame& l, std::ostream* os) { *os << l.name; }
};

class LineBeforeFirstFrameIs : public ::testing::TestWithParam<LineBeforeFirstFrame> {};

TEST_P(LineBeforeFirstFrameIs, Dropped)
{
    const auto& [name, partial, breaks] = GetParam();
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));
    line.dmx->sendBytes(partial);
    for (int i = 0; i < breaks; ++i) line.dmx->sendBreak();

    // No frame has closed yet: nothing wakes the receiver.
    const Handle h = line.handle;
    BlockingCall wait([h] {
        std::uint32_t event = 0;
        return waitCommEvent(h, &event, nullptr);
    });
    ASSERT_TRUE(wait.staysBlocked()) << "woken before any frame closed";

    line.dmx->sendPatternFrame(7);
    ASSERT_TRUE(wait.finishes());
    ASSERT_TRUE(wait.result());
    const auto got = drivertest::readAfterEvent(h);
    ASSERT_EQ(got.errors & kBreakBits, kBreakBits);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, drivertest::patternFrame(24, 7));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineBeforeFirstFrameIs,
    ::testing::Values(LineBeforeFirstFrame{"BytesThenABreak", Bytes{1, 2, 3, 4}, 1},
                      LineBeforeFirstFrame{"BytesNoBreak", Bytes{9, 9, 9}, 0},
                      LineBeforeFirstFrame{"TwoBreaksNothingBetween", Bytes{}, 2},
                      LineBeforeFirstFrame{"BytesThenTwoBreaks", Bytes(600, 0x55), 2}),
    nameOf<LineBeforeFirstFrame>);

TEST(FrameQueue, FallenBehindReaderGetsNewestFrame)
{
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 100));
    for (std::uint64_t k = 0; k < 5; ++k) line.dmx->sendPatternFrame(k);
    auto got = readLikeReceiver(line.handle);
    // Four whole frames were passed over, no byte was lost: replaced, not
    // dropped, and no overrun in the error word.
    ASSERT_EQ(got.errors & CE_OVERRUN, 0u) << "errors " << got.errors;
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, drivertest::patternFrame(100, 4));
    d2xx::LineCounters counters;
    ASSERT_TRUE(d2xx::getLineCounters(line.handle, &counters));
    EXPECT_EQ(counters.framesReplaced, 4u);
    EXPECT_EQ(counters.framesDropped, 0u);
    EXPECT_EQ(counters.overruns, 0u);

    line.dmx->sendPatternFrame(5);
    got = readLikeReceiver(line.handle);
    ASSERT_EQ(got.errors & CE_OVERRUN, 0u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, drivertest::patternFrame(100, 5));
}

// The reads between two event waits take one frame at most: once the
// frame in hand is read out, later reads return nothing (even with
// another frame ready) until the next wait.
TEST(FrameQueue, ReadsNeverCrossAFrameEnd)
{
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 512));
    const Bytes first = distinctFrame(10, 1);
    const Bytes second = distinctFrame(20, 2);
    send(*line.dmx, first);
    std::uint32_t event = 0;
    ASSERT_TRUE(waitCommEvent(line.handle, &event, nullptr));
    std::uint32_t n = 0;
    ASSERT_EQ(getQueueStatus(line.handle, &n), OK);
    ASSERT_EQ(n, 10u);

    send(*line.dmx, second);  // ready behind the frame in hand
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, readUpTo(line.handle, 513), first);
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, readUpTo(line.handle, 5), Bytes{});
    ASSERT_EQ(getQueueStatus(line.handle, &n), OK);
    ASSERT_EQ(n, 0u);
    const auto next = readLikeReceiver(line.handle);
    ASSERT_EQ(next.count, 20u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, next.bytes, second);
}

// Line noise (a framing error without a break) wakes the receiver with
// no frame ready: it counts 0 and reads up to 513 bytes. Its start-code
// read waits and takes a frame of a start code alone; the frame that
// closes during its slot read must not become the slots of that pass.
TEST(FrameQueue, NoiseWakeUpReadsOneFrameOnly)
{
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 512));
    const Handle h = line.handle;
    line.dmx->sendLineError(CE_FRAME);
    std::uint32_t event = 0;
    ASSERT_TRUE(waitCommEvent(h, &event, nullptr));
    std::uint32_t errors = 0;
    ASSERT_TRUE(clearCommError(h, &errors, nullptr));
    ASSERT_EQ(errors, CE_FRAME);
    std::uint32_t n = 99;
    ASSERT_EQ(getQueueStatus(h, &n), OK);
    ASSERT_EQ(n, 0u);

    line.dmx->sendFrame(0xCC, {});
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, readUpTo(h, 1), Bytes{0xCC});
    line.dmx->sendPatternFrame(10);
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, readUpTo(h, 512), Bytes{});

    // The next pass reads that frame whole.
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, readLikeReceiver(h).bytes, drivertest::patternFrame(512, 10));
}

TEST(FrameQueue, FrameClosingAfterWakeUpIsReportedOnce)
{
    // The next frame closes between the receiver's wake-up and its queue
    // count: it reads that frame now, and the next wait must not return
    // for it again (the count would then be 0 and the receiver would
    // take 513 for a 25-byte frame).
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));
    const Handle h = line.handle;
    line.dmx->sendPatternFrame(0);
    std::uint32_t event = 0;
    ASSERT_TRUE(waitCommEvent(h, &event, nullptr));
    line.dmx->sendPatternFrame(1);
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, drivertest::readAfterEvent(h).bytes, drivertest::patternFrame(24, 1));

    BlockingCall wait([h] {
        std::uint32_t e = 0;
        return waitCommEvent(h, &e, nullptr);
    });
    ASSERT_TRUE(wait.staysBlocked()) << "woken again for the frame already read";
    line.dmx->sendPatternFrame(2);
    ASSERT_TRUE(wait.finishes());
    const auto got = drivertest::readAfterEvent(h);
    ASSERT_EQ(got.count, 25u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, drivertest::patternFrame(24, 2));
}

TEST(FrameQueue, WaitDropsUnreadRestOfFrameInHand)
{
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 512));
    const Bytes first = distinctFrame(50, 1);
    const Bytes second = distinctFrame(30, 2);
    send(*line.dmx, first);
    std::uint32_t event = 0;
    ASSERT_TRUE(waitCommEvent(line.handle, &event, nullptr));
    std::uint32_t n = 0;
    ASSERT_EQ(getQueueStatus(line.handle, &n), OK);
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, readUpTo(line.handle, 1), Bytes{first[0]});

    send(*line.dmx, second);
    const auto got = readLikeReceiver(line.handle);
    ASSERT_EQ(got.count, 30u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, second);
}

TEST(FrameQueue, QueueCountPinsTheFrameInHand)
{
    // A frame arriving between the count and the reads replaces neither.
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 512));
    const Bytes first = distinctFrame(40, 1);
    send(*line.dmx, first);
    std::uint32_t event = 0;
    ASSERT_TRUE(waitCommEvent(line.handle, &event, nullptr));
    std::uint32_t n = 0;
    ASSERT_EQ(getQueueStatus(line.handle, &n), OK);
    send(*line.dmx, distinctFrame(60, 2));
    ASSERT_EQ(getQueueStatus(line.handle, &n), OK);
    ASSERT_EQ(n, 40u);
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, readUpTo(line.handle, 1), Bytes{first[0]});
    ASSERT_EQ(getQueueStatus(line.handle, &n), OK);
    ASSERT_EQ(n, 39u);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, readUpTo(line.handle, n), Bytes(first.begin() + 1, first.end()));
}

// How a frame is damaged: the line reports an error (after `errorAfter` of
// the frame's bytes, or after a noise byte that follows its last slot), or
// the queue overflows.
constexpr int kAfterANoiseByte = -1;

struct Damage {
    const char* name;
    std::uint32_t lineError;  // 0: none, the frame outgrows the queue instead
    int errorAfter;
    std::uint32_t errorBits;  // what the error word holds besides the breaks'
    friend void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }
};

// Bytes lost during a frame (the chip's overrun, or the queue's own
// overflow) would shift every slot after the gap, and a byte that came with
// a framing or parity error is a slot nobody sent (line noise in the mark
// after the frame, or a slot hit by noise): that frame is dropped at its
// break and counted, its error bits still reach the error word, and the
// next frame is read whole.
class DamagedFrame : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFrame, IsDropped)
{
    const auto& [name, lineError, errorAfter, errorBits] = GetParam();
    FrameQueue queue(16);
    queue.setEventMask(EV_ERR);
    COMMTIMEOUTS atOnce{};
    atOnce.ReadIntervalTimeout = FrameQueue::kReadIntervalReturnAtOnce;
    queue.setReadTimeouts(atOnce);
    const Bytes damaged = distinctFrame(lineError == 0 ? 40 : 12, 1);
    const std::size_t before = errorAfter == kAfterANoiseByte ? damaged.size() : std::size_t(errorAfter);
    queue.receiveBreak();
    queue.receiveBytes(damaged.data(), before);
    if (errorAfter == kAfterANoiseByte) {
        const std::uint8_t noise = 0xF0;
        queue.receiveBytes(&noise, 1);
    }
    if (lineError != 0) queue.receiveLineError(lineError);
    queue.receiveBytes(damaged.data() + before, damaged.size() - before);
    queue.receiveBreak();

    ASSERT_EQ(queue.clearErrors(), errorBits | CE_BREAK | CE_FRAME);
    ASSERT_EQ(queue.queueStatus(), 0u);
    Bytes buffer(64);
    std::uint32_t got = 99;
    ASSERT_TRUE(queue.read(buffer.data(), 64, got));
    ASSERT_EQ(got, 0u);
    ASSERT_EQ(queue.framesClosed(), std::uint64_t{1});
    ASSERT_EQ(queue.framesDropped(), std::uint64_t{1});
    ASSERT_EQ(queue.counters().framingErrors, std::uint64_t{(lineError & CE_FRAME) != 0});

    const Bytes next = distinctFrame(12, 2);
    queue.receiveBytes(next.data(), next.size());
    queue.receiveBreak();
    std::uint32_t event = 0;
    ASSERT_TRUE(queue.eventPending());
    ASSERT_TRUE(queue.waitEvent(event));
    ASSERT_EQ(queue.clearErrors(), CE_BREAK | CE_FRAME);
    ASSERT_EQ(queue.queueStatus(), 12u);
    ASSERT_TRUE(queue.read(buffer.data(), 64, got));
    buffer.resize(got);
    ASSERT_PRED_FORMAT2(drivertest::sameBytes, buffer, next);
    EXPECT_EQ(queue.framesClosed(), std::uint64_t{2});
    EXPECT_EQ(queue.framesDropped(), std::uint64_t{1});
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedFrame,
    ::testing::Values(Damage{"OverrunMidFrame", CE_OVERRUN, 6, CE_OVERRUN},
                      Damage{"OverrunRightAfterTheBreak", CE_OVERRUN, 0, CE_OVERRUN},
                      Damage{"ReceiveQueueOverflow", 0, 6, CE_RXOVER},
                      Damage{"FramingErrorOnTheStartCode", CE_FRAME, 1, CE_FRAME},
                      Damage{"FramingErrorMidFrame", CE_FRAME, 6, CE_FRAME},
                      Damage{"FramingErrorOnTheLastSlot", CE_FRAME, 12, CE_FRAME},
                      Damage{"NoiseByteInTheMarkAfterTheLastSlot", CE_FRAME, kAfterANoiseByte, CE_FRAME},
                      Damage{"ParityErrorMidFrame", CE_RXPARITY, 6, CE_RXPARITY}),
    nameOf<Damage>);

// A framing error inside a frame wakes the receiver before that frame's
// break. Its pass finds no frame and its start-code read waits: what it
// reads must be the next whole frame, never the segment with the bad slot
// when its break closes it.
TEST(FrameQueue, NoiseWakeUpMidFrameReadsTheNextWholeFrame)
{
    auto queue = std::make_shared<FrameQueue>();
    queue->setEventMask(EV_ERR);
    queue->setReadTimeouts(COMMTIMEOUTS{0, 0, 20000, 0, 0});
    const Bytes bad = distinctFrame(30, 1);
    const Bytes next = distinctFrame(20, 2);
    queue->receiveBreak();
    queue->receiveBytes(bad.data(), 10);  // the tenth byte came with a framing error
    queue->receiveLineError(CE_FRAME);

    auto pass = std::make_shared<drivertest::ReadFrame>();
    BlockingCall receiver([queue, pass] {
        *pass = readLikeReceiver(*queue);
        return pass->waited;
    });
    ASSERT_TRUE(drivertest::waitUntil([&] { return !queue->eventPending(); })) << "the error woke no one";
    queue->receiveBytes(bad.data() + 10, bad.size() - 10);
    queue->receiveBreak();
    ASSERT_TRUE(receiver.staysBlocked()) << "the pass took the frame with the bad slot";

    queue->receiveBytes(next.data(), next.size());
    queue->receiveBreak();
    ASSERT_TRUE(receiver.finishes());
    ASSERT_TRUE(receiver.result());
    EXPECT_NE(pass->errors & CE_FRAME, 0u);
    EXPECT_EQ(pass->count, 0u);  // no frame in hand at the count
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, pass->bytes, next);
    EXPECT_EQ(queue->counters().framingErrors, std::uint64_t{1});
    EXPECT_EQ(queue->framesDropped(), std::uint64_t{1});
}

// Read time-outs under which a read on an empty queue returns.
struct EmptyReadTimeouts {
    const char* name;
    std::uint32_t interval;
    std::uint32_t constant;
    friend void PrintTo(const EmptyReadTimeouts& t, std::ostream* os) { *os << t.name; }
};

class ReadOnEmptyQueue : public ::testing::TestWithParam<EmptyReadTimeouts> {};

TEST_P(ReadOnEmptyQueue, TimesOutEmpty)
{
    const auto& [name, interval, constant] = GetParam();
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));
    const COMMTIMEOUTS timeouts{interval, 0, constant, 0, 200};
    ASSERT_TRUE(setCommTimeouts(line.handle, &timeouts));
    const Handle h = line.handle;
    auto read = std::make_shared<std::atomic<std::uint32_t>>(99);
    BlockingCall call([h, read] {
        std::array<std::uint8_t, 4> buffer{};
        std::uint32_t got = 99;
        const bool ok = readFile(h, buffer.data(), 4, &got, nullptr);
        read->store(got);
        return ok;
    });
    ASSERT_TRUE(call.finishes()) << "the read never timed out";
    ASSERT_TRUE(call.result());
    EXPECT_EQ(read->load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, ReadOnEmptyQueue,
    ::testing::Values(EmptyReadTimeouts{"Total20ms", 0u, 20u},
                      EmptyReadTimeouts{"IntervalMaxdwordNoTotalAtOnce", FrameQueue::kReadIntervalReturnAtOnce, 0u}),
    nameOf<EmptyReadTimeouts>);

TEST(FrameQueue, AbortWakesBlockedRead)
{
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));
    const COMMTIMEOUTS forever{};
    ASSERT_TRUE(setCommTimeouts(line.handle, &forever));
    const Handle h = line.handle;
    auto read = std::make_shared<std::atomic<std::uint32_t>>(99);
    BlockingCall call([h, read] {
        std::array<std::uint8_t, 4> buffer{};
        std::uint32_t got = 0;
        const bool ok = readFile(h, buffer.data(), 4, &got, nullptr);
        read->store(got);
        return ok;
    });
    ASSERT_TRUE(call.staysBlocked());
    ASSERT_TRUE(purgeComm(h, PURGE_TXABORT | PURGE_RXABORT));
    ASSERT_TRUE(call.finishes()) << "the abort left the read blocked";
    ASSERT_TRUE(call.result());
    ASSERT_EQ(read->load(), 0u);

    // The handle keeps working after the abort.
    line.dmx->sendPatternFrame(3);
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, readLikeReceiver(h).bytes, drivertest::patternFrame(24, 3));
}

// How a queue stops for good.
struct QueueEnd {
    const char* name;
    bool closeIt;  // closed, or its interface failed
    friend void PrintTo(const QueueEnd& e, std::ostream* os) { *os << e.name; }
};

class FailedOrClosedQueue : public ::testing::TestWithParam<QueueEnd> {};

TEST_P(FailedOrClosedQueue, FailsAtOnce)
{
    const bool closeIt = GetParam().closeIt;
    auto queue = std::make_shared<FrameQueue>();
    queue->setEventMask(EV_ERR);
    queue->setReadTimeouts(COMMTIMEOUTS{});  // reads wait for ever
    BlockingCall wait([queue] {
        std::uint32_t event = 0;
        return queue->waitEvent(event);
    });
    BlockingCall read([queue] {
        std::uint8_t byte = 0;
        std::uint32_t got = 0;
        return queue->read(&byte, 1, got);
    });
    ASSERT_TRUE(wait.staysBlocked());
    ASSERT_TRUE(read.staysBlocked());

    if (closeIt)
        queue->close();
    else
        queue->setFailed(true);
    ASSERT_TRUE(wait.finishes()) << "the wait stayed blocked";
    ASSERT_TRUE(read.finishes()) << "the read stayed blocked";
    ASSERT_FALSE(wait.result());
    ASSERT_FALSE(read.result());

    // A frame and an event afterwards change nothing.
    queue->receiveBreak();
    const std::uint8_t frame[] = {0, 1, 2};
    queue->receiveBytes(frame, 3);
    queue->receiveBreak();
    std::uint32_t event = 0;
    ASSERT_FALSE(queue->waitEvent(event));
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    ASSERT_FALSE(queue->read(&byte, 1, got));
    EXPECT_EQ(got, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, FailedOrClosedQueue,
                         ::testing::Values(QueueEnd{"InterfaceFailed", false}, QueueEnd{"Closed", true}),
                         nameOf<QueueEnd>);

// The interface comes back after it failed: the queue works again, and the
// bytes that arrive before the next break are not glued to the frame that was
// open when it went (that would be a torn frame).
TEST(FrameQueue, FailedQueueResumesWithoutFrameSync)
{
    FrameQueue queue;
    queue.setEventMask(EV_ERR);
    queue.setReadTimeouts(COMMTIMEOUTS{FrameQueue::kReadIntervalReturnAtOnce, 0, 0, 0, 0});
    const std::uint8_t before[] = {0, 1, 2};
    queue.receiveBreak();
    queue.receiveBytes(before, sizeof before);  // in frame sync, a frame half received
    queue.setFailed(true);
    queue.setFailed(false);

    const std::uint8_t rest[] = {3, 4};
    queue.receiveBytes(rest, sizeof rest);
    queue.receiveBreak();
    ASSERT_FALSE(queue.eventPending());
    const std::uint8_t frame[] = {0, 9, 9};
    queue.receiveBytes(frame, sizeof frame);
    queue.receiveBreak();
    std::uint32_t event = 0;
    ASSERT_TRUE(queue.eventPending());
    ASSERT_TRUE(queue.waitEvent(event));
    ASSERT_EQ(event, EV_ERR);
    ASSERT_EQ(queue.queueStatus(), 3u);
    std::uint8_t got[8] = {};
    std::uint32_t n = 0;
    ASSERT_TRUE(queue.read(got, sizeof got, n));
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, Bytes(got, got + n), (Bytes{0, 9, 9}));
}

TEST(FrameQueue, EventsCoalesce)
{
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));
    line.dmx->sendLineError(CE_FRAME);
    line.dmx->sendLineError(CE_RXPARITY);
    line.dmx->sendPatternFrame(0);
    std::uint32_t event = 0;
    ASSERT_TRUE(waitCommEvent(line.handle, &event, nullptr));
    ASSERT_EQ(event, EV_ERR);

    const Handle h = line.handle;
    BlockingCall second([h] {
        std::uint32_t e = 0;
        return waitCommEvent(h, &e, nullptr);
    });
    ASSERT_TRUE(second.staysBlocked()) << "woken again for events already taken";
    line.dmx->sendLineError(CE_FRAME);
    ASSERT_TRUE(second.finishes());
    EXPECT_TRUE(second.result());
}

TEST(FrameQueue, SetCommMaskDropsPendingEvents)
{
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));
    line.dmx->sendPatternFrame(0);
    ASSERT_TRUE(setCommMask(line.handle, EV_ERR));

    const Handle h = line.handle;
    BlockingCall wait([h] {
        std::uint32_t e = 0;
        return waitCommEvent(h, &e, nullptr);
    });
    ASSERT_TRUE(wait.staysBlocked()) << "woken for an event from before the mask was set";
    line.dmx->sendPatternFrame(1);
    ASSERT_TRUE(wait.finishes());
    EXPECT_PRED_FORMAT2(drivertest::sameBytes, drivertest::readAfterEvent(h).bytes, drivertest::patternFrame(24, 1));
}

TEST(FrameQueue, ErrorWordAccumulatesAndClears)
{
    OpenInterface line;
    ASSERT_TRUE(line.open(Mode::Stepped, 24));
    line.dmx->sendLineError(CE_RXPARITY);
    line.dmx->sendLineError(CE_OVERRUN);
    line.dmx->sendPatternFrame(0);
    std::uint32_t errors = 0;
    ASSERT_TRUE(clearCommError(line.handle, &errors, nullptr));
    ASSERT_EQ(errors, CE_RXPARITY | CE_OVERRUN | CE_BREAK | CE_FRAME);
    ASSERT_TRUE(clearCommError(line.handle, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
}

}  // namespace
