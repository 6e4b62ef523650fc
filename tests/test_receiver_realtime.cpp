// The receiver against a virtual line running at DMX timing: every frame
// shown is exactly one frame of the line, and a stalled window catches up.
#include <QThread>

#include <chrono>

#include "window_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one displayed frame says about the line's frame number (mod 256).
struct ShownFrames {
    int slots = 512;
    int shown = 0;
    int lastK = -1;
    int backwards = 0;
    QStringList faults;
    int lastLag = 1000;
    std::shared_ptr<VirtualDmxInterface> line;

    // The newest frame the line has finished by now (mod 256).
    int newestOnLine() const
    {
        const auto period = VirtualDmxInterface::frameDuration(slots);
        const auto lineStart = line->frameEnd(0) - period;
        const auto k = (Clock::now() - lineStart) / period - 1;
        return static_cast<int>(k % 256);
    }

    void check(TForm1& form)
    {
        ++shown;
        const int k = (form.StringGrid->Cells(1, 1).toInt() - 1 + 256) % 256;
        if (form.Edit1->text() != "0") faults << "start code " + form.Edit1->text();
        if (form.Edit3->text() != QString::number(slots + 1)) faults << "frame size " + form.Edit3->text();
        for (int i = 1; i <= slots; ++i) {
            const int row = (i - 1) / 16 + 1, column = (i - 1) % 16 + 1;
            if (form.StringGrid->Cells(column, row) != QString::number(VirtualDmxInterface::patternSlot(i, k))) {
                faults << QStringLiteral("frame %1 slot %2 reads %3").arg(k).arg(i).arg(form.StringGrid->Cells(column, row));
                break;
            }
        }
        if (lastK >= 0) {
            const int step = (k - lastK + 256) % 256;
            if (step == 0 || step > 128) ++backwards;
        }
        lastK = k;
        lastLag = (newestOnLine() - k + 256) % 256;
    }
};

}  // namespace

class RealTimeReceiverTest : public QObject {
    Q_OBJECT
    WindowFixture w;
    ShownFrames frames;

    void connectAndWatch(int slots)
    {
        frames = ShownFrames{};
        frames.slots = slots;
        w.open(realTimeLine(slots));
        frames.line = w.line;
        QObject::connect(w.form->StringGrid->cells(), &QAbstractItemModel::dataChanged, w.form.get(),
                         [this] { frames.check(*w.form); });
        QCOMPARE(w.click(), QString());
        QVERIFY(w.form->connected);
    }

private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }
    void cleanup() { w.close(); }

    void everyFrameShownIsOneWholeFrame_data()
    {
        QTest::addColumn<int>("slots");
        QTest::newRow("512 slots") << 512;
        QTest::newRow("100 slots") << 100;
        QTest::newRow("1 slot") << 1;
    }
    void everyFrameShownIsOneWholeFrame()
    {
        QFETCH(int, slots);
        connectAndWatch(slots);
        QTest::qWait(2000);
        QVERIFY(frames.shown > 10);
        QVERIFY2(frames.faults.isEmpty(), qPrintable(frames.faults.mid(0, 5).join("; ")));
        QCOMPARE(frames.backwards, 0);
        // The sender's copy is one whole frame too.
        const auto copy = w.receiver()->frameCopy.snapshot();
        const int k = (copy[0] - 1 + 256) % 256;
        for (int i = 1; i <= slots; ++i)
            QCOMPARE(copy[static_cast<std::size_t>(i - 1)], VirtualDmxInterface::patternSlot(i, static_cast<std::uint64_t>(k)));
    }

    void stalledWindowCatchesUpWithTheLine()
    {
        connectAndWatch(512);
        QTRY_VERIFY(frames.shown >= 5);
        QThread::msleep(500);  // the window is busy; some 22 frames pass on the line
        const int shownBefore = frames.shown;
        QTRY_VERIFY(frames.shown > shownBefore + 5);
        QTRY_VERIFY2(frames.lastLag <= 2, qPrintable(QString::number(frames.lastLag)));
        QVERIFY2(frames.faults.isEmpty(), qPrintable(frames.faults.mid(0, 5).join("; ")));
        QCOMPARE(frames.backwards, 0);
    }

    void reconnectShowsLiveDataAgain()
    {
        connectAndWatch(512);
        QTRY_VERIFY(frames.shown >= 3);
        w.click();  // Disconnect
        w.click();  // Connect
        QVERIFY(w.form->connected);
        const int shownBefore = frames.shown;
        QTRY_VERIFY(frames.shown > shownBefore + 10);
        QVERIFY2(frames.faults.isEmpty(), qPrintable(frames.faults.mid(0, 5).join("; ")));
    }
};

QTEST_MAIN(RealTimeReceiverTest)
#include "test_receiver_realtime.moc"
