// The frame receiver and the frame display, driven frame by frame through a
// stepped virtual interface.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "datagram_capture.h"
#include "window_fixture.h"

using Call = VirtualDmxInterface::Call;

namespace {

std::vector<std::uint8_t> slotsOf(int count, std::uint8_t base)
{
    std::vector<std::uint8_t> s(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(base + i);
    return s;
}

}  // namespace

class ReceiverTest : public QObject {
    Q_OBJECT
    WindowFixture w;

    void connectStepped()
    {
        w.open(steppedLine());
        QCOMPARE(w.click(), QString());
        QVERIFY(w.form->connected);
        // The receiver has set up the line once it waits for its first event.
        QTRY_VERIFY(w.line->callCount(Call::WaitCommEvent) >= 1);
    }

    // Waits until the receiver has finished `events` passes (each ends with
    // the purge of pending writes).
    void waitForPasses(std::size_t events)
    {
        QTRY_VERIFY(w.line->callCount(Call::PurgeComm, d2xx::PURGE_TXABORT) >= events);
    }

    std::array<std::uint8_t, 512> frameCopy() const { return w.receiver()->frameCopy.snapshot(); }

private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }
    void cleanup() { w.close(); }

    void setsUpTheLineBeforeWaiting()
    {
        connectStepped();
        QCOMPARE(w.line->callCount(Call::EscapeCommFunction, d2xx::SETRTS), std::size_t{1});
        QVERIFY(w.line->timeouts() == (d2xx::COMMTIMEOUTS{0, 0, 1000, 0, 200}));
        QCOMPARE(w.line->callCount(Call::SetCommMask, d2xx::EV_ERR), std::size_t{1});
        QCOMPARE(w.receiver()->priority(), TThread::Priority::TimeCritical);
    }

    void firstFrameArmsAndShowsAtOnce()
    {
        connectStepped();
        w.line->sendPatternFrame(3);
        QTRY_COMPARE(w.form->Edit3->text(), QStringLiteral("513"));
        QCOMPARE(w.form->Edit1->text(), QStringLiteral("0"));
        QCOMPARE(w.cell(1, 1), QString::number(VirtualDmxInterface::patternSlot(1, 3)));
        // Row header 496, column header 16: slot 512.
        QCOMPARE(w.cell(16, 32), QString::number(VirtualDmxInterface::patternSlot(512, 3)));
        const auto copy = frameCopy();
        for (int i = 1; i <= 512; ++i)
            QCOMPARE(copy[static_cast<std::size_t>(i - 1)], VirtualDmxInterface::patternSlot(i, 3));
        QCOMPARE(w.line->callCount(Call::ReadFile, 1), std::size_t{1});
        QCOMPARE(w.line->callCount(Call::ReadFile, 512), std::size_t{1});
    }

    void eventWithoutBreakReadsNothingButPurges()
    {
        connectStepped();
        w.line->sendLineError(d2xx::CE_OVERRUN);
        waitForPasses(1);
        QCOMPARE(w.line->callCount(Call::ReadFile), std::size_t{0});
        QCOMPARE(w.form->Edit3->text(), QString());

        // The overrun armed the receiver: the next break reads its frame.
        w.line->sendPatternFrame(9);
        QTRY_COMPARE(w.form->Edit3->text(), QStringLiteral("513"));
        QCOMPARE(w.cell(1, 1), QString::number(VirtualDmxInterface::patternSlot(1, 9)));
    }

    // An unusable count reads up to a full frame; what is shown and copied is
    // what arrived: the frame's own 24 slots, the rest keep their values.
    void unusableQueueCountReadsUpToAFullFrame_data()
    {
        QTest::addColumn<int>("forcedCount");
        QTest::addColumn<bool>("queryFails");
        QTest::newRow("count 0") << 0 << false;
        QTest::newRow("count above 513") << 514 << false;
        QTest::newRow("huge count") << -1 << false;
        QTest::newRow("failed query") << 100 << true;
    }
    void unusableQueueCountReadsUpToAFullFrame()
    {
        QFETCH(int, forcedCount);
        QFETCH(bool, queryFails);
        connectStepped();
        w.line->forceQueueCount(static_cast<std::uint32_t>(forcedCount));
        if (queryFails) w.line->forceQueueStatus(d2xx::IO_ERROR);
        w.line->sendFrame(0, slotsOf(24, 100));
        QTRY_COMPARE(w.form->Edit3->text(), QStringLiteral("25"));
        QCOMPARE(w.line->callCount(Call::ReadFile, 512), std::size_t{1});
        QCOMPARE(w.cell(8, 2), QString::number(100 + 23));
        QCOMPARE(w.cell(9, 2), QStringLiteral("0"));
        QCOMPARE(frameCopy()[23], std::uint8_t{100 + 23});
        QCOMPARE(frameCopy()[24], std::uint8_t{0});
    }

    // A framing error without a break (no DMX, or a line at the wrong
    // speed) wakes the receiver, and no byte comes within the read
    // time-out: nothing is shown and nothing copied.
    void wakeUpWithoutFrameShowsNothing()
    {
        connectStepped();
        w.line->sendLineError(d2xx::CE_FRAME);
        waitForPasses(1);
        QCOMPARE(w.form->Edit3->text(), QString());
        QCOMPARE(w.form->Edit1->text(), QString());
        QCOMPARE(w.receiver()->framesRead(), std::uint64_t{0});
        QCOMPARE(w.line->callCount(Call::ReadFile, 512), std::size_t{0});
    }

    // Line noise wakes the receiver with no frame ready. Its start-code read
    // takes a frame of a start code alone (204) that arrives meanwhile; a
    // level frame (slot 1 = 10) that closes during its slot read is read by
    // the next pass, whole, and never shifted by one slot.
    void noiseWakeUpNeverShiftsTheSlots()
    {
        connectStepped();
        w.line->sendLineError(d2xx::CE_FRAME);
        QTRY_VERIFY(w.line->callCount(Call::ReadFile, 1) >= 1);
        w.line->sendFrame(0xCC, {});
        QTRY_VERIFY(w.line->callCount(Call::ReadFile, 512) >= 1);
        w.line->sendFrame(0, slotsOf(512, 10));
        QTRY_COMPARE(w.receiver()->framesRead(), std::uint64_t{2});
        QTRY_COMPARE(w.form->Edit1->text(), QStringLiteral("0"));
        QCOMPARE(w.form->Edit3->text(), QStringLiteral("513"));
        QCOMPARE(w.cell(1, 1), QStringLiteral("10"));
        QCOMPARE(w.cell(2, 1), QStringLiteral("11"));
        QCOMPARE(frameCopy()[0], std::uint8_t{10});
        QCOMPARE(frameCopy()[1], std::uint8_t{11});
    }

    void damagedFrameIsNeverShown_data()
    {
        QTest::addColumn<quint32>("lineError");
        QTest::addColumn<int>("errorAfter");  // slots sent before the line reports the error; 512: then a noise byte
        QTest::addColumn<int>("lost");        // slots lost at the error
        QTest::newRow("bytes lost (an overrun)") << quint32{d2xx::CE_OVERRUN} << 100 << 8;
        QTest::newRow("a slot received with a framing error") << quint32{d2xx::CE_FRAME} << 100 << 0;
        QTest::newRow("noise in the mark after the last slot") << quint32{d2xx::CE_FRAME} << 512 << 0;
    }

    // Bytes lost during a frame (an overrun), or a byte in it received with a
    // framing error (a slot hit by noise, or noise after its last slot): that
    // frame is never read, so never shown nor copied; the frames around it
    // are.
    void damagedFrameIsNeverShown()
    {
        QFETCH(quint32, lineError);
        QFETCH(int, errorAfter);
        QFETCH(int, lost);
        connectStepped();
        QList<QString> shownFirstSlots;
        QObject::connect(w.form->StringGrid->cells(), &QAbstractItemModel::dataChanged, w.form.get(),
                         [&] { shownFirstSlots << w.cell(1, 1); });
        w.line->sendFrame(0, std::vector<std::uint8_t>(512, 0x40));
        QTRY_COMPARE(w.receiver()->framesRead(), std::uint64_t{1});

        const std::vector<std::uint8_t> damaged(512, 0x41);
        const auto before = static_cast<std::size_t>(errorAfter);
        w.line->sendBytes(std::vector<std::uint8_t>{0x00});
        w.line->sendBytes(std::span(damaged).first(before));
        if (before == damaged.size()) w.line->sendBytes(std::vector<std::uint8_t>{0x41});
        w.line->sendLineError(lineError);
        w.line->sendBytes(std::span(damaged).subspan(before + static_cast<std::size_t>(lost)));
        w.line->sendBreak();
        waitForPasses(2);  // the frame above, and the error's event
        QTest::qWait(300);  // time for the receiver to take the damaged frame, were it ready

        w.line->sendFrame(0, std::vector<std::uint8_t>(512, 0x42));
        QTRY_COMPARE(w.cell(1, 1), QString::number(0x42));
        QCOMPARE(w.receiver()->framesRead(), std::uint64_t{2});
        QVERIFY2(!shownFirstSlots.contains(QString::number(0x41)), "the damaged frame was shown");
        QCOMPARE(frameCopy()[0], std::uint8_t{0x42});
    }

    void startCodeOnlyFrameKeepsTheSlots()
    {
        connectStepped();
        w.line->sendPatternFrame(1);
        QTRY_COMPARE(w.form->Edit3->text(), QStringLiteral("513"));
        const auto before = frameCopy();
        w.line->sendFrame(0xCC, {});
        QTRY_COMPARE(w.form->Edit3->text(), QStringLiteral("1"));
        QCOMPARE(w.form->Edit1->text(), QStringLiteral("204"));
        QCOMPARE(w.line->callCount(Call::ReadFile, 0), std::size_t{1});
        QCOMPARE(w.cell(16, 32), QString::number(VirtualDmxInterface::patternSlot(512, 1)));
        QVERIFY(frameCopy() == before);
    }

    void shorterFrameKeepsTheTail()
    {
        connectStepped();
        w.line->sendPatternFrame(0);
        QTRY_COMPARE(w.form->Edit3->text(), QStringLiteral("513"));
        w.line->sendFrame(0, slotsOf(24, 200));
        QTRY_COMPARE(w.form->Edit3->text(), QStringLiteral("25"));
        const auto copy = frameCopy();
        for (int i = 1; i <= 512; ++i) {
            const std::uint8_t expected =
                i <= 24 ? static_cast<std::uint8_t>(200 + i - 1) : VirtualDmxInterface::patternSlot(i, 0);
            QCOMPARE(copy[static_cast<std::size_t>(i - 1)], expected);
            const int row = (i - 1) / 16 + 1, column = (i - 1) % 16 + 1;
            QCOMPARE(w.cell(column, row), QString::number(expected));
        }
    }

    // Packets with other start codes (RDM 0xCC here) between level frames:
    // shown as they come, but no datagram ever carries their bytes; the
    // datagrams keep the last frame of levels.
    void otherStartCodesAreShownButNeverBroadcast()
    {
        DatagramCapture capture;
        connectStepped();
        const std::vector<std::uint8_t> rdm{0x01, 0x18, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                            0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
        QStringList faults;
        auto watchDatagrams = [&](std::chrono::milliseconds span) {
            const auto until = std::chrono::steady_clock::now() + span;
            while (std::chrono::steady_clock::now() < until) {
                QCoreApplication::processEvents();
                const auto d = capture.receive(std::chrono::milliseconds(5));
                if (!d || d->bytes.size() != 521) continue;
                for (std::size_t i = 9; i < d->bytes.size(); ++i) {
                    const std::uint8_t b = d->bytes[i];
                    if (b != 0 && (b < 0x40 || b > 0x43)) {
                        faults << QStringLiteral("slot %1 carries 0x%2").arg(i - 8).arg(b, 2, 16, QLatin1Char('0'));
                        break;
                    }
                }
            }
        };
        std::uint64_t frames = 0;
        for (std::uint8_t level = 0x40; level <= 0x43; ++level) {
            w.line->sendFrame(0, std::vector<std::uint8_t>(512, level));
            ++frames;
            QTRY_COMPARE(w.receiver()->framesRead(), frames);
            watchDatagrams(std::chrono::milliseconds(60));
            w.line->sendFrame(0xCC, rdm);
            ++frames;
            QTRY_COMPARE(w.receiver()->framesRead(), frames);
            QTRY_COMPARE(w.form->Edit1->text(), QStringLiteral("204"));
            QCOMPARE(w.form->Edit3->text(), QStringLiteral("25"));
            QCOMPARE(w.cell(3, 1), QString::number(0xCC));
            watchDatagrams(std::chrono::milliseconds(60));
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));

        // After the last RDM packet, the datagrams carry the last levels.
        capture.drain();
        std::optional<ReceivedDatagram> d;
        for (int i = 0; i < 400 && !d; ++i) {
            QCoreApplication::processEvents();
            d = capture.receive(std::chrono::milliseconds(25));
        }
        QVERIFY(d);
        QCOMPARE(d->bytes.size(), std::size_t{521});
        QVERIFY(std::all_of(d->bytes.begin() + 9, d->bytes.end(), [](std::uint8_t b) { return b == 0x43; }));
    }

    void everyConnectionArmsOnItsFirstEvent()
    {
        connectStepped();
        w.line->sendPatternFrame(1);
        QTRY_COMPARE(w.cell(1, 1), QString::number(VirtualDmxInterface::patternSlot(1, 1)));
        w.click();  // Disconnect
        QVERIFY(!w.form->connected);

        w.line->clearCalls();
        w.click();  // Connect again; the line gives the same error word as before
        QVERIFY(w.form->connected);
        QTRY_VERIFY(w.line->callCount(Call::WaitCommEvent) >= 1);
        w.line->sendPatternFrame(2);
        QTRY_COMPARE(w.cell(1, 1), QString::number(VirtualDmxInterface::patternSlot(1, 2)));
        QCOMPARE(frameCopy()[0], VirtualDmxInterface::patternSlot(1, 2));
    }

    void pulledInterfaceBacksOffAndReconnects()
    {
        connectStepped();
        w.line->sendPatternFrame(1);
        QTRY_COMPARE(w.form->Edit3->text(), QStringLiteral("513"));
        w.line->unplug();
        const std::size_t waitsBefore = w.line->callCount(Call::WaitCommEvent);
        QTest::qWait(1000);
        // Backing off: a handful of attempts a second, not a spinning loop.
        QVERIFY(w.line->callCount(Call::WaitCommEvent) - waitsBefore < 50);

        w.click();  // Disconnect still works
        QCOMPARE(w.form->Button2->text(), QStringLiteral("Connect"));
        QVERIFY(!w.line->isOpen());

        QCOMPARE(w.click(), QStringLiteral("No device"));  // nothing listed while pulled out
        w.line->replug();
        w.line->clearCalls();
        QCOMPARE(w.click(), QString());
        QVERIFY(w.form->connected);
        QTRY_VERIFY(w.line->callCount(Call::WaitCommEvent) >= 1);
        w.line->sendPatternFrame(5);
        QTRY_COMPARE(w.cell(1, 1), QString::number(VirtualDmxInterface::patternSlot(1, 5)));
    }

    void frameThatChangesNothingAnnouncesNothing()
    {
        connectStepped();
        w.line->sendPatternFrame(4);
        QTRY_COMPARE(w.form->Edit3->text(), QStringLiteral("513"));
        QSignalSpy changes(w.form->StringGrid->cells(), &QAbstractItemModel::dataChanged);
        w.line->sendPatternFrame(4);
        waitForPasses(2);
        QTRY_COMPARE(w.receiver()->framesRead(), std::uint64_t{2});
        QCoreApplication::processEvents();
        QCOMPARE(changes.count(), 0);
        w.line->sendPatternFrame(5);
        QTRY_COMPARE(changes.count(), 1);  // a whole frame is one change
    }
};

QTEST_MAIN(ReceiverTest)
#include "test_receiver.moc"
