// Headless mode's status line: the text built from the counts (pure), and
// the counts themselves as the driver layer, the receiver and the sender
// keep them, with a stepped virtual line driven through breaks, framing
// errors, an overrun and a frame with another start code. The sender runs,
// so this runs inside the private network namespace.
#include <QtTest>

#include <QRegularExpression>

#include <chrono>
#include <thread>

#include "Dmx_send_thread.h"
#include "T_dmx_receiver.h"
#include "headless_run.h"
#include "headless_status.h"
#include "private_network.h"
#include "virtual_dmx.h"

using d2xx::VirtualDmxInterface;
using Call = VirtualDmxInterface::Call;

Q_DECLARE_METATYPE(StatusReport)

namespace {

StatusCounts counts(std::uint64_t frames, std::uint64_t datagrams, d2xx::LineCounters line = {},
                    std::uint64_t other = 0)
{
    StatusCounts c;
    c.framesRead = frames;
    c.datagramsSent = datagrams;
    c.line = line;
    c.otherStartCodes = other;
    return c;
}

// The host of one headless run over `line`, for the length of a test.
class HeadlessFixture {
public:
    explicit HeadlessFixture(std::shared_ptr<VirtualDmxInterface> withLine, const std::string& universe = "0")
        : line(std::move(withLine)), run(universe)
    {
        d2xx::unregisterAllBackends();
        d2xx::registerBackend(line->backend());
        Host = &run;
    }
    ~HeadlessFixture()
    {
        run.stop();
        Host = nullptr;
        d2xx::unregisterAllBackends();
    }

    // Connects, and waits until the receiver listens: it sets its event
    // mask first, which drops any event raised before.
    bool connect()
    {
        return run.connect() &&
               QTest::qWaitFor([&] { return line->callCount(Call::WaitCommEvent) > 0; }, 10000);
    }

    // Runs `step` on the line and waits until the receiver has served what
    // it raised and is back in its event wait (its frames shown).
    template <class Step>
    bool settle(Step step)
    {
        const std::size_t waits = line->callCount(Call::WaitCommEvent);
        step();
        return QTest::qWaitFor([&] { return line->callCount(Call::WaitCommEvent) > waits; }, 10000);
    }

    std::shared_ptr<VirtualDmxInterface> line;
    HeadlessRun run;
};

}  // namespace

class HeadlessStatusTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    void statusText_data()
    {
        QTest::addColumn<StatusReport>("report");
        QTest::addColumn<QString>("text");
        const d2xx::LineCounters before{10, 1, 2, 3};
        const d2xx::LineCounters after{54, 2, 4, 6};
        StatusReport running;
        running.before = counts(100, 1000, before, 5);
        running.now = counts(144, 1050, after, 7);
        running.haveFrame = true;
        running.lastFrameSize = 25;
        running.lastStartCode = 0xCC;
        QTest::newRow("frames") << running
                                << "dmx2kvn: 44 frames/s, last frame 25 bytes, start code 204; 50 datagrams/s; "
                                   "since the last line: 44 breaks, 1 framing errors, 2 overruns, 3 frames "
                                   "dropped, 2 other start codes";
        StatusReport twoSeconds = running;
        twoSeconds.seconds = 2;
        QTest::newRow("rates over two seconds")
            << twoSeconds
            << "dmx2kvn: 22 frames/s, last frame 25 bytes, start code 204; 25 datagrams/s; "
               "since the last line: 44 breaks, 1 framing errors, 2 overruns, 3 frames dropped, 2 other start codes";
        StatusReport quiet;
        quiet.before = counts(100, 1000, before);
        quiet.now = counts(100, 1050, before);
        quiet.haveFrame = true;
        quiet.lastFrameSize = 513;
        QTest::newRow("no signal") << quiet
                                   << "dmx2kvn: no signal; 50 datagrams/s; since the last line: 0 breaks, 0 framing "
                                      "errors, 0 overruns, 0 frames dropped, 0 other start codes";
        StatusReport gone = running;
        gone.interfaceGone = true;
        QTest::newRow("interface gone, frames or not")
            << gone
            << "dmx2kvn: interface gone; 50 datagrams/s; since the last line: 44 breaks, 1 framing errors, 2 "
               "overruns, 3 frames dropped, 2 other start codes";
        StatusReport reopened;  // a new open starts its line counts from zero
        reopened.before = counts(100, 1000, after);
        reopened.now = counts(103, 1001, d2xx::LineCounters{4, 0, 0, 0});
        reopened.haveFrame = true;
        reopened.lastFrameSize = 513;
        QTest::newRow("counts that start again")
            << reopened
            << "dmx2kvn: 3 frames/s, last frame 513 bytes, start code 0; 1 datagrams/s; since the last line: 4 "
               "breaks, 0 framing errors, 0 overruns, 0 frames dropped, 0 other start codes";
    }
    void statusText()
    {
        QFETCH(StatusReport, report);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(statusLine(report)), text);
    }

    // Everything the line brought, counted where it happens and reported
    // once: the next line starts from nothing.
    void countsWhatTheLineBrought()
    {
        HeadlessFixture f(VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512), "5");
        QVERIFY(f.connect());
        auto receiver = f.run.receiver();

        // A leading break and a closing one: 2 breaks, frame 1.
        QVERIFY(f.settle([&] { f.line->sendPatternFrame(0); }));
        QCOMPARE(receiver->framesRead(), std::uint64_t{1});
        // A text packet (start code 0xCC): 1 break, shown, not levels.
        const std::vector<std::uint8_t> text(24, 'A');
        QVERIFY(f.settle([&] { f.line->sendFrame(0xCC, text); }));
        QCOMPARE(receiver->framesRead(), std::uint64_t{2});
        // An overrun inside the next frame: that frame is dropped at its
        // break (1 break, no event).
        QVERIFY(f.settle([&] { f.line->sendLineError(d2xx::CE_OVERRUN); }));
        f.line->sendPatternFrame(1);
        // A good frame again: 1 break; the last frame shown is a full one.
        QVERIFY(f.settle([&] { f.line->sendPatternFrame(2); }));
        QCOMPARE(receiver->framesRead(), std::uint64_t{3});
        // Two framing errors without a break.
        f.line->sendLineError(d2xx::CE_FRAME);
        f.line->sendLineError(d2xx::CE_FRAME);

        const QString first = QString::fromStdString(f.run.takeStatusLine());
        QVERIFY2(QRegularExpression(QStringLiteral(
                     "^dmx2kvn: \\d+ frames/s, last frame 513 bytes, start code 0; \\d+ datagrams/s; since the last "
                     "line: 5 breaks, 2 framing errors, 1 overruns, 1 frames dropped, 1 other start codes$"))
                     .match(first)
                     .hasMatch(),
                 qPrintable(first));

        const QString second = QString::fromStdString(f.run.takeStatusLine());
        QVERIFY2(second.startsWith("dmx2kvn: no signal; ") &&
                     second.endsWith("since the last line: 0 breaks, 0 framing errors, 0 overruns, 0 frames "
                                     "dropped, 0 other start codes"),
                 qPrintable(second));
    }

    // Headless mode shows frames on the receiver's thread: frames keep being
    // read and noted while the UI thread is busy elsewhere (here: this test,
    // which runs no event loop until the end).
    void readsFramesWhileTheUiThreadIsBusy()
    {
        HeadlessFixture f(VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512));
        QVERIFY(f.connect());
        auto receiver = f.run.receiver();
        const auto readWithoutEvents = [&](std::uint64_t frames) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (receiver->framesRead() < frames && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return receiver->framesRead() >= frames;
        };
        f.line->sendPatternFrame(0);
        QVERIFY(readWithoutEvents(1));
        f.line->sendFrame(0xCC, std::vector<std::uint8_t>(24, 'A'));
        QVERIFY2(readWithoutEvents(2), "the receiver waits for the UI thread");
        const QString line = QString::fromStdString(f.run.takeStatusLine());
        QVERIFY2(line.contains("last frame 25 bytes, start code 204;"), qPrintable(line));
    }

    // The datagrams counted are the ones the sender got out.
    void countsDatagramsSent()
    {
        HeadlessFixture f(VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512));
        QVERIFY(f.connect());
        QTRY_VERIFY_WITH_TIMEOUT(f.run.sender()->datagramsSent() >= 3, 10000);
        const QString line = QString::fromStdString(f.run.takeStatusLine());
        QVERIFY2(QRegularExpression(QStringLiteral("; [1-9]\\d* datagrams/s;")).match(line).hasMatch(),
                 qPrintable(line));
    }

    // Unplugged, the interface's waits fail: the status says so, frames or
    // not, for as long as it lasts.
    void saysWhenTheInterfaceIsGone()
    {
        HeadlessFixture f(VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512));
        QVERIFY(f.connect());
        QVERIFY(f.settle([&] { f.line->sendPatternFrame(0); }));
        QVERIFY(!d2xx::interfaceGone(f.run.deviceHandle()));
        f.line->unplug();
        QTRY_VERIFY_WITH_TIMEOUT(d2xx::interfaceGone(f.run.deviceHandle()), 10000);
        for (int i = 0; i < 2; ++i) {
            const QString line = QString::fromStdString(f.run.takeStatusLine());
            QVERIFY2(line.startsWith("dmx2kvn: interface gone; "), qPrintable(line));
        }
    }
};

QTEST_GUILESS_MAIN(HeadlessStatusTest)
#include "test_headless_status.moc"
