// The receiver against a virtual line running at DMX timing: every frame
// shown is exactly one frame of the line, and a stalled window catches up.
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "window_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// What each displayed frame says about the line's frame number. The grid
// shows it mod 256 (slot 1 of frame k is k + 1), which wraps every 0.3 s with
// 1-slot frames; the line says, full width, which frame it had finished when
// the receiver took the one shown, so the shown frame's whole number is the
// one of that residue nearest to it, however long the window stalled.
struct ShownFrames {
    int slots = 512;
    int shown = 0;
    std::optional<std::uint64_t> lastK;
    int backwards = 0;
    QStringList faults;
    std::uint64_t lastLag = 1000;  // frames the line had finished beyond the one shown
    QStringList seen;              // the latest frames shown, for a failure to tell
    std::shared_ptr<VirtualDmxInterface> line;

    void check(TForm1& form)
    {
        ++shown;
        const int residue = (form.StringGrid->Cells(1, 1).toInt() - 1 + 256) % 256;
        const std::uint64_t atTake = line->frameFinishedAtLastTake().value_or(0);
        const std::uint64_t finished = line->lastFrameFinished().value_or(0);
        // The frame whose number mod 256 is the residue, nearest to atTake.
        const std::uint64_t base = atTake + 128 >= 256 ? atTake + 128 - 255 : 0;
        const std::uint64_t k = base + (static_cast<std::uint64_t>(residue) - base % 256 + 256) % 256;
        seen << QStringLiteral("%1 (taken with %2 finished, %3 finished when shown)").arg(k).arg(atTake).arg(finished);
        if (seen.size() > 8) seen.removeFirst();
        if (form.Edit1->text() != "0") faults << "start code " + form.Edit1->text();
        if (form.Edit3->text() != QString::number(slots + 1)) faults << "frame size " + form.Edit3->text();
        for (int i = 1; i <= slots; ++i) {
            const int row = (i - 1) / 16 + 1, column = (i - 1) % 16 + 1;
            if (form.StringGrid->Cells(column, row) != QString::number(VirtualDmxInterface::patternSlot(i, k))) {
                faults << QStringLiteral("frame %1 slot %2 reads %3").arg(k).arg(i).arg(form.StringGrid->Cells(column, row));
                break;
            }
        }
        if (k > finished) faults << QStringLiteral("frame %1 shown before the line finished it").arg(k);
        if (lastK && k <= *lastK) {
            ++backwards;
            faults << QStringLiteral("frame %1 shown after frame %2; frames shown: %3").arg(k).arg(*lastK).arg(seen.join(", "));
        }
        lastK = k;
        lastLag = finished >= k ? finished - k : 0;
    }
    // What the test saw, for its failure message.
    QString said() const
    {
        return QStringLiteral("%1 frames shown; %2; last frames shown: %3")
            .arg(shown)
            .arg(faults.isEmpty() ? QStringLiteral("no fault") : faults.mid(0, 5).join("; "))
            .arg(seen.join(", "));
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
        QVERIFY2(frames.shown > 10, qPrintable(frames.said()));
        QVERIFY2(frames.faults.isEmpty() && frames.backwards == 0, qPrintable(frames.said()));
        // The sender's copy is one whole frame too.
        const auto copy = w.receiver()->frameCopy.snapshot();
        const int k = (copy[0] - 1 + 256) % 256;
        for (int i = 1; i <= slots; ++i)
            QCOMPARE(copy[static_cast<std::size_t>(i - 1)], VirtualDmxInterface::patternSlot(i, static_cast<std::uint64_t>(k)));
    }

    // A window busy for half a second: some 22 frames of 512 slots pass on
    // the line, or some 415 frames of 1 slot (the frame number mod 256 wraps
    // more than once meanwhile).
    void stalledWindowCatchesUpWithTheLine_data()
    {
        QTest::addColumn<int>("slots");
        QTest::newRow("512 slots") << 512;
        QTest::newRow("1 slot") << 1;
    }
    void stalledWindowCatchesUpWithTheLine()
    {
        QFETCH(int, slots);
        connectAndWatch(slots);
        QTRY_VERIFY2(frames.shown >= 5, qPrintable(frames.said()));
        QThread::msleep(500);  // the window is busy
        const int shownBefore = frames.shown;
        QTRY_VERIFY2(frames.shown > shownBefore + 5, qPrintable(frames.said()));
        // Caught up: within 2 frames, or 50 ms of short ones, of the line.
        const auto period = VirtualDmxInterface::frameDuration(slots);
        const std::uint64_t near = std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::chrono::milliseconds(50) / period));
        QTRY_VERIFY2(frames.lastLag <= near, qPrintable(QStringLiteral("%1 frames behind; ").arg(frames.lastLag) + frames.said()));
        QVERIFY2(frames.faults.isEmpty() && frames.backwards == 0, qPrintable(frames.said()));
    }

    void reconnectShowsLiveDataAgain()
    {
        connectAndWatch(512);
        QTRY_VERIFY(frames.shown >= 3);
        w.click();  // Disconnect
        w.click();  // Connect
        QVERIFY(w.form->connected);
        const int shownBefore = frames.shown;
        QTRY_VERIFY2(frames.shown > shownBefore + 10, qPrintable(frames.said()));
        QVERIFY2(frames.faults.isEmpty(), qPrintable(frames.said()));
    }
};

QTEST_MAIN(RealTimeReceiverTest)
#include "test_receiver_realtime.moc"
