// The receive queue and line events, read the way the receiver reads them:
// event wait, error word, queue count n, one byte, then n - 1 bytes.
#include <QTest>

#include <array>
#include <numeric>

#include "driver_test_support.h"
#include "frame_queue.h"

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

}  // namespace

class TestFrameQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void exactFrames_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("start code only") << 1;
        QTest::newRow("one slot") << 2;
        QTest::newRow("99 slots") << 100;
        QTest::newRow("full frame") << 513;
    }

    void exactFrames()
    {
        QFETCH(int, length);
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 512));
        for (std::uint8_t k = 0; k < 3; ++k) {
            const Bytes frame = distinctFrame(static_cast<std::size_t>(length), k);
            send(*line.dmx, frame);
            const auto got = readLikeReceiver(line.handle);
            QVERIFY(got.waited);
            QCOMPARE(got.errors & kBreakBits, kBreakBits);
            QCOMPARE(got.count, std::uint32_t(length));
            QCOMPARE(got.bytes, frame);
        }
    }

    void lineBeforeFirstFrameIsDropped_data()
    {
        QTest::addColumn<Bytes>("partial");
        QTest::addColumn<int>("breaks");
        QTest::newRow("bytes, then a break") << Bytes{1, 2, 3, 4} << 1;
        QTest::newRow("bytes, no break") << Bytes{9, 9, 9} << 0;
        QTest::newRow("two breaks, nothing between") << Bytes{} << 2;
        QTest::newRow("bytes, then two breaks") << Bytes(600, 0x55) << 2;
    }

    void lineBeforeFirstFrameIsDropped()
    {
        QFETCH(Bytes, partial);
        QFETCH(int, breaks);
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));
        line.dmx->sendBytes(partial);
        for (int i = 0; i < breaks; ++i) line.dmx->sendBreak();

        // No frame has closed yet: nothing wakes the receiver.
        const Handle h = line.handle;
        BlockingCall wait([h] {
            std::uint32_t event = 0;
            return waitCommEvent(h, &event, nullptr);
        });
        QVERIFY(wait.staysBlocked());

        line.dmx->sendPatternFrame(7);
        QVERIFY(wait.finishes());
        QVERIFY(wait.result());
        const auto got = drivertest::readAfterEvent(h);
        QCOMPARE(got.errors & kBreakBits, kBreakBits);
        QCOMPARE(got.bytes, drivertest::patternFrame(24, 7));
    }

    void fallenBehindReaderGetsNewestFrame()
    {
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 100));
        for (std::uint64_t k = 0; k < 5; ++k) line.dmx->sendPatternFrame(k);
        auto got = readLikeReceiver(line.handle);
        QVERIFY(got.errors & CE_OVERRUN);
        QCOMPARE(got.bytes, drivertest::patternFrame(100, 4));

        line.dmx->sendPatternFrame(5);
        got = readLikeReceiver(line.handle);
        QCOMPARE(got.errors & CE_OVERRUN, 0u);
        QCOMPARE(got.bytes, drivertest::patternFrame(100, 5));
    }

    // The reads between two event waits take one frame at most: once the
    // frame in hand is read out, later reads return nothing (even with
    // another frame ready) until the next wait.
    void readsNeverCrossAFrameEnd()
    {
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 512));
        const Bytes first = distinctFrame(10, 1);
        const Bytes second = distinctFrame(20, 2);
        send(*line.dmx, first);
        std::uint32_t event = 0;
        QVERIFY(waitCommEvent(line.handle, &event, nullptr));
        std::uint32_t n = 0;
        QCOMPARE(getQueueStatus(line.handle, &n), OK);
        QCOMPARE(n, 10u);

        send(*line.dmx, second);  // ready behind the frame in hand
        QCOMPARE(readUpTo(line.handle, 513), first);
        QCOMPARE(readUpTo(line.handle, 5), Bytes{});
        QCOMPARE(getQueueStatus(line.handle, &n), OK);
        QCOMPARE(n, 0u);
        const auto next = readLikeReceiver(line.handle);
        QCOMPARE(next.count, 20u);
        QCOMPARE(next.bytes, second);
    }

    // Line noise (a framing error without a break) wakes the receiver with
    // no frame ready: it counts 0 and reads up to 513 bytes. Its start-code
    // read waits and takes a frame of a start code alone; the frame that
    // closes during its slot read must not become the slots of that pass.
    void noiseWakeUpReadsOneFrameOnly()
    {
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 512));
        const Handle h = line.handle;
        line.dmx->sendLineError(CE_FRAME);
        std::uint32_t event = 0;
        QVERIFY(waitCommEvent(h, &event, nullptr));
        std::uint32_t errors = 0;
        QVERIFY(clearCommError(h, &errors, nullptr));
        QCOMPARE(errors, CE_FRAME);
        std::uint32_t n = 99;
        QCOMPARE(getQueueStatus(h, &n), OK);
        QCOMPARE(n, 0u);

        line.dmx->sendFrame(0xCC, {});
        QCOMPARE(readUpTo(h, 1), Bytes{0xCC});
        line.dmx->sendPatternFrame(10);
        QCOMPARE(readUpTo(h, 512), Bytes{});

        // The next pass reads that frame whole.
        QCOMPARE(readLikeReceiver(h).bytes, drivertest::patternFrame(512, 10));
    }

    void frameClosingAfterWakeUpIsReportedOnce()
    {
        // The next frame closes between the receiver's wake-up and its queue
        // count: it reads that frame now, and the next wait must not return
        // for it again (the count would then be 0 and the receiver would
        // take 513 for a 25-byte frame).
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));
        const Handle h = line.handle;
        line.dmx->sendPatternFrame(0);
        std::uint32_t event = 0;
        QVERIFY(waitCommEvent(h, &event, nullptr));
        line.dmx->sendPatternFrame(1);
        QCOMPARE(drivertest::readAfterEvent(h).bytes, drivertest::patternFrame(24, 1));

        BlockingCall wait([h] {
            std::uint32_t e = 0;
            return waitCommEvent(h, &e, nullptr);
        });
        QVERIFY(wait.staysBlocked());
        line.dmx->sendPatternFrame(2);
        QVERIFY(wait.finishes());
        const auto got = drivertest::readAfterEvent(h);
        QCOMPARE(got.count, 25u);
        QCOMPARE(got.bytes, drivertest::patternFrame(24, 2));
    }

    void waitDropsUnreadRestOfFrameInHand()
    {
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 512));
        const Bytes first = distinctFrame(50, 1);
        const Bytes second = distinctFrame(30, 2);
        send(*line.dmx, first);
        std::uint32_t event = 0;
        QVERIFY(waitCommEvent(line.handle, &event, nullptr));
        std::uint32_t n = 0;
        QCOMPARE(getQueueStatus(line.handle, &n), OK);
        QCOMPARE(readUpTo(line.handle, 1), Bytes{first[0]});

        send(*line.dmx, second);
        const auto got = readLikeReceiver(line.handle);
        QCOMPARE(got.count, 30u);
        QCOMPARE(got.bytes, second);
    }

    void queueCountPinsTheFrameInHand()
    {
        // A frame arriving between the count and the reads replaces neither.
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 512));
        const Bytes first = distinctFrame(40, 1);
        send(*line.dmx, first);
        std::uint32_t event = 0;
        QVERIFY(waitCommEvent(line.handle, &event, nullptr));
        std::uint32_t n = 0;
        QCOMPARE(getQueueStatus(line.handle, &n), OK);
        send(*line.dmx, distinctFrame(60, 2));
        QCOMPARE(getQueueStatus(line.handle, &n), OK);
        QCOMPARE(n, 40u);
        QCOMPARE(readUpTo(line.handle, 1), Bytes{first[0]});
        QCOMPARE(getQueueStatus(line.handle, &n), OK);
        QCOMPARE(n, 39u);
        QCOMPARE(readUpTo(line.handle, n), Bytes(first.begin() + 1, first.end()));
    }

    // Bytes lost during a frame (the chip's overrun, or the queue's own
    // overflow) would shift every slot after the gap: that frame is dropped
    // at its break and counted, its error bits still reach the error word,
    // and the next frame is read whole.
    void frameThatLostBytesIsDropped_data()
    {
        QTest::addColumn<int>("lose");  // 0: overrun mid-frame, 1: overrun before the start code, 2: overflow
        QTest::addColumn<std::uint32_t>("errorBits");
        QTest::newRow("overrun mid-frame") << 0 << CE_OVERRUN;
        QTest::newRow("overrun right after the break") << 1 << CE_OVERRUN;
        QTest::newRow("receive queue overflow") << 2 << CE_RXOVER;
    }

    void frameThatLostBytesIsDropped()
    {
        QFETCH(int, lose);
        QFETCH(std::uint32_t, errorBits);
        FrameQueue queue(16);
        queue.setEventMask(EV_ERR);
        COMMTIMEOUTS atOnce{};
        atOnce.ReadIntervalTimeout = FrameQueue::kReadIntervalReturnAtOnce;
        queue.setReadTimeouts(atOnce);
        const Bytes damaged = distinctFrame(lose == 2 ? 40 : 12, 1);
        queue.receiveBreak();
        if (lose == 1) queue.receiveLineError(CE_OVERRUN);
        queue.receiveBytes(damaged.data(), 6);
        if (lose == 0) queue.receiveLineError(CE_OVERRUN);
        queue.receiveBytes(damaged.data() + 6, damaged.size() - 6);
        queue.receiveBreak();

        QCOMPARE(queue.clearErrors(), errorBits | CE_BREAK | CE_FRAME);
        QCOMPARE(queue.queueStatus(), 0u);
        Bytes buffer(64);
        std::uint32_t got = 99;
        QVERIFY(queue.read(buffer.data(), 64, got));
        QCOMPARE(got, 0u);
        QCOMPARE(queue.framesClosed(), std::uint64_t{1});
        QCOMPARE(queue.framesDropped(), std::uint64_t{1});

        const Bytes next = distinctFrame(12, 2);
        queue.receiveBytes(next.data(), next.size());
        queue.receiveBreak();
        std::uint32_t event = 0;
        QVERIFY(queue.eventPending());
        QVERIFY(queue.waitEvent(event));
        QCOMPARE(queue.clearErrors(), CE_BREAK | CE_FRAME);
        QCOMPARE(queue.queueStatus(), 12u);
        QVERIFY(queue.read(buffer.data(), 64, got));
        buffer.resize(got);
        QCOMPARE(buffer, next);
        QCOMPARE(queue.framesClosed(), std::uint64_t{2});
        QCOMPARE(queue.framesDropped(), std::uint64_t{1});
    }

    void readTimesOutEmpty_data()
    {
        QTest::addColumn<std::uint32_t>("interval");
        QTest::addColumn<std::uint32_t>("constant");
        QTest::newRow("20 ms") << 0u << 20u;
        QTest::newRow("interval MAXDWORD, no total: at once") << FrameQueue::kReadIntervalReturnAtOnce << 0u;
    }

    void readTimesOutEmpty()
    {
        QFETCH(std::uint32_t, interval);
        QFETCH(std::uint32_t, constant);
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));
        const COMMTIMEOUTS timeouts{interval, 0, constant, 0, 200};
        QVERIFY(setCommTimeouts(line.handle, &timeouts));
        const Handle h = line.handle;
        auto read = std::make_shared<std::atomic<std::uint32_t>>(99);
        BlockingCall call([h, read] {
            std::array<std::uint8_t, 4> buffer{};
            std::uint32_t got = 99;
            const bool ok = readFile(h, buffer.data(), 4, &got, nullptr);
            read->store(got);
            return ok;
        });
        QVERIFY(call.finishes());
        QVERIFY(call.result());
        QCOMPARE(read->load(), 0u);
    }

    void abortWakesBlockedRead()
    {
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));
        const COMMTIMEOUTS forever{};
        QVERIFY(setCommTimeouts(line.handle, &forever));
        const Handle h = line.handle;
        auto read = std::make_shared<std::atomic<std::uint32_t>>(99);
        BlockingCall call([h, read] {
            std::array<std::uint8_t, 4> buffer{};
            std::uint32_t got = 0;
            const bool ok = readFile(h, buffer.data(), 4, &got, nullptr);
            read->store(got);
            return ok;
        });
        QVERIFY(call.staysBlocked());
        QVERIFY(purgeComm(h, PURGE_TXABORT | PURGE_RXABORT));
        QVERIFY(call.finishes());
        QVERIFY(call.result());
        QCOMPARE(read->load(), 0u);

        // The handle keeps working after the abort.
        line.dmx->sendPatternFrame(3);
        QCOMPARE(readLikeReceiver(h).bytes, drivertest::patternFrame(24, 3));
    }

    void failedOrClosedQueueFailsAtOnce_data()
    {
        QTest::addColumn<bool>("closeIt");
        QTest::newRow("interface failed") << false;
        QTest::newRow("closed") << true;
    }

    void failedOrClosedQueueFailsAtOnce()
    {
        QFETCH(bool, closeIt);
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
        QVERIFY(wait.staysBlocked());
        QVERIFY(read.staysBlocked());

        if (closeIt)
            queue->close();
        else
            queue->setFailed(true);
        QVERIFY(wait.finishes());
        QVERIFY(read.finishes());
        QVERIFY(!wait.result());
        QVERIFY(!read.result());

        // A frame and an event afterwards change nothing.
        queue->receiveBreak();
        const std::uint8_t frame[] = {0, 1, 2};
        queue->receiveBytes(frame, 3);
        queue->receiveBreak();
        std::uint32_t event = 0;
        QVERIFY(!queue->waitEvent(event));
        std::uint8_t byte = 0;
        std::uint32_t got = 0;
        QVERIFY(!queue->read(&byte, 1, got));
        QCOMPARE(got, 0u);
    }

    // The interface comes back after it failed: the queue works again, and
    // the bytes that arrive before the next break are not glued to the frame
    // that was open when it went (that would be a torn frame).
    void failedQueueResumesWithoutFrameSync()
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
        QVERIFY(!queue.eventPending());
        const std::uint8_t frame[] = {0, 9, 9};
        queue.receiveBytes(frame, sizeof frame);
        queue.receiveBreak();
        std::uint32_t event = 0;
        QVERIFY(queue.eventPending());
        QVERIFY(queue.waitEvent(event));
        QCOMPARE(event, EV_ERR);
        QCOMPARE(queue.queueStatus(), 3u);
        std::uint8_t got[8] = {};
        std::uint32_t n = 0;
        QVERIFY(queue.read(got, sizeof got, n));
        QCOMPARE(std::vector<std::uint8_t>(got, got + n), (std::vector<std::uint8_t>{0, 9, 9}));
    }

    void eventsCoalesce()
    {
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));
        line.dmx->sendLineError(CE_FRAME);
        line.dmx->sendLineError(CE_RXPARITY);
        line.dmx->sendPatternFrame(0);
        std::uint32_t event = 0;
        QVERIFY(waitCommEvent(line.handle, &event, nullptr));
        QCOMPARE(event, EV_ERR);

        const Handle h = line.handle;
        BlockingCall second([h] {
            std::uint32_t e = 0;
            return waitCommEvent(h, &e, nullptr);
        });
        QVERIFY(second.staysBlocked());
        line.dmx->sendLineError(CE_FRAME);
        QVERIFY(second.finishes());
        QVERIFY(second.result());
    }

    void setCommMaskDropsPendingEvents()
    {
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));
        line.dmx->sendPatternFrame(0);
        QVERIFY(setCommMask(line.handle, EV_ERR));

        const Handle h = line.handle;
        BlockingCall wait([h] {
            std::uint32_t e = 0;
            return waitCommEvent(h, &e, nullptr);
        });
        QVERIFY(wait.staysBlocked());
        line.dmx->sendPatternFrame(1);
        QVERIFY(wait.finishes());
        QCOMPARE(drivertest::readAfterEvent(h).bytes, drivertest::patternFrame(24, 1));
    }

    void errorWordAccumulatesAndClears()
    {
        OpenInterface line;
        QVERIFY(line.open(Mode::Stepped, 24));
        line.dmx->sendLineError(CE_RXPARITY);
        line.dmx->sendLineError(CE_OVERRUN);
        line.dmx->sendPatternFrame(0);
        std::uint32_t errors = 0;
        QVERIFY(clearCommError(line.handle, &errors, nullptr));
        QCOMPARE(errors, CE_RXPARITY | CE_OVERRUN | CE_BREAK | CE_FRAME);
        QVERIFY(clearCommError(line.handle, &errors, nullptr));
        QCOMPARE(errors, 0u);
    }
};

QTEST_GUILESS_MAIN(TestFrameQueue)
#include "test_frame_queue.moc"
