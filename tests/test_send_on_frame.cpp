// Send-on-frame mode (--send-on-frame) seen from the network: the real
// window, receiver and sender over a stepped virtual line, datagrams captured
// on 0.0.0.0:3333 inside the private namespace. Every frame the receiver
// reads leaves as a datagram of its own, in order, none mixed; between
// frames and on a silent line only the last levels are repeated.
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kvn_send_thread.h"
#include "dmx_receiver.h"
#include "kvn_frame_sender.h"
#include "window_fixture.h"

namespace {

using Levels = std::vector<std::uint8_t>;  // the 512 slots of a datagram

// Frame n's slots: slots 1 and 2 number the frame, and every slot differs
// from the frame before.
Levels frameSlots(int n, int slots)
{
    Levels levels(static_cast<std::size_t>(slots));
    for (int i = 0; i < slots; ++i) levels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n * 7 + i * 3 + 1);
    levels[0] = static_cast<std::uint8_t>(n);
    if (slots > 1) levels[1] = static_cast<std::uint8_t>(n >> 8);
    return levels;
}

Levels slotsOf(const ReceivedDatagram& d) { return Levels(d.bytes.begin() + 9, d.bytes.end()); }

// A bridge in send-on-frame mode (--send-on-frame).
BridgeOptions sendOnFrame()
{
    BridgeOptions options;
    options.sendOnFrame = true;
    return options;
}

// Waits, handling events (the window shows each frame through the UI
// thread), until `done` holds or 10 s pass.
template <class Done>
bool waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        QTest::qSleep(1);
    }
    return true;
}

// Waits until a datagram carries `levels`; then everything so far.
std::optional<std::vector<ReceivedDatagram>> until(const BackgroundCapture& capture, const Levels& levels)
{
    std::vector<ReceivedDatagram> all;
    if (!waitFor([&] {
            all = capture.received();
            return std::any_of(all.begin(), all.end(), [&](const auto& d) { return slotsOf(d) == levels; });
        }))
        return std::nullopt;
    return all;
}

// The receiver has set its event mask (which drops any event pending) and
// waits for the line's first event.
bool receiverWaits(const WindowFixture& rig)
{
    return rig.receiver() && rig.line->callCount(VirtualDmxInterface::Call::WaitCommEvent) > 0;
}

// Each frame read once, before the next is sent.
bool sendAndWaitForRead(WindowFixture& rig, std::uint8_t startCode, const Levels& frame)
{
    const auto before = rig.receiver()->framesRead();
    rig.line->sendFrame(startCode, frame);
    return waitFor([&] { return rig.receiver()->framesRead() > before; });
}

}  // namespace

class SendOnFrameTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    // Frames of several lengths and a packet of another start code, each
    // read before the next is sent: the datagrams carry exactly the frames'
    // levels in order (a short frame over the levels before it), each frame
    // at least once, nothing else but repeats of the frame just sent; the
    // other start code is never sent.
    void everyFrameReadLeavesInOrderNoneMixed()
    {
        BackgroundCapture capture;
        WindowFixture rig(steppedLine(), sendOnFrame());
        rig.connectWithUniverse(QStringLiteral("5"));
        QVERIFY(waitFor([&] { return receiverWaits(rig); }));

        std::vector<Levels> expected{Levels(512, 0)};  // before the first frame
        const int lengths[] = {512, 24, 512, 1, 300, 512};
        int n = 0;
        for (int round = 0; round < 20; ++round) {
            for (const int slots : lengths) {
                const Levels frame = frameSlots(++n, slots);
                Levels levels = expected.back();
                std::copy(frame.begin(), frame.end(), levels.begin());
                QVERIFY(sendAndWaitForRead(rig, 0, frame));
                expected.push_back(levels);
            }
            // A packet of another start code (a text packet) is read, shown, never sent.
            QVERIFY(sendAndWaitForRead(rig, 0x17, frameSlots(999, 512)));
        }

        const auto received = until(capture, expected.back());
        QVERIFY2(received, "the last frame was never sent");
        std::size_t at = 0;  // the frame the last datagram carried
        for (const auto& d : *received) {
            QCOMPARE(d.bytes.size(), std::size_t{521});
            QCOMPARE(d.bytes[4], std::uint8_t{5});
            const Levels levels = slotsOf(d);
            if (levels == expected[at]) continue;  // a repeat
            QVERIFY2(at + 1 < expected.size() && levels == expected[at + 1],
                     qPrintable(QStringLiteral("after frame %1 a datagram carries neither it nor the next frame")
                                    .arg(at)));
            ++at;
        }
        QCOMPARE(at, expected.size() - 1);
    }

    // Frames as fast as the test can send them, several closed between two
    // reads of the receiver: it reads what it can (the line's queue keeps
    // the newest), yet every frame the line closed is sent, once as new, in
    // order, whole.
    void framesAtFullSpeedAreAllSent()
    {
        BackgroundCapture capture;
        WindowFixture rig(steppedLine(24), sendOnFrame());
        rig.connectWithUniverse(QStringLiteral("0"));
        QVERIFY(waitFor([&] { return receiverWaits(rig); }));
        // The sender has read the universe (it is sending the levels so
        // far): from now on no frame waits for the UI thread.
        QVERIFY(waitFor([&] { return !capture.received().empty(); }));

        std::map<Levels, int> frameOf;
        constexpr int kFrames = 2000;
        Levels last;
        for (int k = 1; k <= kFrames; ++k) {
            Levels levels(512, 0);
            const Levels frame = frameSlots(k, 24);
            std::copy(frame.begin(), frame.end(), levels.begin());
            frameOf[levels] = k;
            last = levels;
            rig.line->sendFrame(0, frame);
        }
        // The last frame stays in the line's queue until it is read.
        const auto received = until(capture, last);
        QVERIFY2(received, "the last frame was never sent");
        const auto framesRead = rig.receiver()->framesRead();

        int previous = 0;
        std::uint64_t newFrames = 0;
        for (const auto& d : *received) {
            const Levels levels = slotsOf(d);
            if (levels == Levels(512, 0)) {
                QCOMPARE(previous, 0);  // only before the first frame
                continue;
            }
            const auto found = frameOf.find(levels);
            QVERIFY2(found != frameOf.end(), "a datagram carries no frame that was sent (mixed)");
            QVERIFY2(found->second >= previous, "a datagram carries an older frame than the one before it");
            if (found->second > previous) ++newFrames;
            previous = found->second;
        }
        QVERIFY2(framesRead <= std::uint64_t{kFrames}, "the receiver read more frames than the line sent");
        QCOMPARE(newFrames, std::uint64_t{kFrames});
    }

    // A silent line, before any frame and after the last: the datagrams go
    // on, carrying the last levels, and stop only with the connection.
    void silentLineRepeatsTheLastLevels()
    {
        DatagramCapture capture;
        WindowFixture rig(steppedLine(), sendOnFrame());
        rig.connectWithUniverse(QStringLiteral("2"));

        for (int i = 0; i < 10; ++i) {
            const auto d = nextDatagram(capture);
            QVERIFY2(d, "nothing is sent on a line that carries no frame yet");
            QCOMPARE(slotsOf(*d), Levels(512, 0));
        }
        const Levels frame = frameSlots(3, 512);
        rig.line->sendFrame(0, frame);
        QVERIFY(waitFor([&] { return rig.receiver() && rig.receiver()->framesRead() == 1; }));
        auto d = nextDatagram(capture);
        while (d && slotsOf(*d) != frame) d = nextDatagram(capture);
        QVERIFY2(d, "the frame was never sent");
        for (int i = 0; i < 10; ++i) {
            d = nextDatagram(capture);
            QVERIFY2(d, "the last levels are not repeated on a silent line");
            QCOMPARE(slotsOf(*d), frame);
        }
        rig.click();  // Disconnect
        QTRY_VERIFY(rig.form->sender->Finished());
        capture.drain();
        QVERIFY(!capture.receive(std::chrono::milliseconds(300)));
    }

    // The rule's schedule: the first repeat 40 ms after the frame, then every
    // 20 ms on fixed steps, taken up again after a stall.
    void repeatSchedule_data()
    {
        QTest::addColumn<int>("dueMs");
        QTest::addColumn<int>("nowMs");
        QTest::addColumn<int>("nextMs");
        QTest::newRow("on time") << 40 << 40 << 60;
        QTest::newRow("a little late: the steps hold") << 40 << 45 << 60;
        QTest::newRow("a whole period late: from now") << 40 << 75 << 95;
    }
    void repeatSchedule()
    {
        QFETCH(int, dueMs);
        QFETCH(int, nowMs);
        QFETCH(int, nextMs);
        const KvnFrameSender::Clock::time_point zero{};
        using std::chrono::milliseconds;
        QCOMPARE(nextRepeatDeadline(zero + milliseconds(dueMs), zero + milliseconds(nowMs)),
                 zero + milliseconds(nextMs));
        QCOMPARE(KvnFrameSender::kFirstRepeat, milliseconds(40));
    }
};

QTEST_MAIN(SendOnFrameTest)
#include "test_send_on_frame.moc"
