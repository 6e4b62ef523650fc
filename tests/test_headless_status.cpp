// Headless mode's status line: the text built from the counts (pure), and
// the counts themselves as the driver layer, the receiver and the sender
// keep them, with a stepped virtual line driven through breaks, framing
// errors, an overrun and a frame with another start code. The sender runs,
// so this runs inside the private network namespace.
#include <QtTest>

#include <QRegularExpression>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "kvn_send_thread.h"
#include "dmx_receiver.h"
#include "headless_fixture.h"
#include "headless_run.h"
#include "headless_status.h"
#include "private_network.h"
#include "virtual_dmx.h"

using d2xx::VirtualDmxInterface;
using Call = VirtualDmxInterface::Call;

Q_DECLARE_METATYPE(StatusSample)
Q_DECLARE_METATYPE(StatusCounts)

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

// `ip route VERB` of the broadcast route on lo in this test's namespace;
// ip's exit status. Spawned without fork (posix_spawn), which
// ThreadSanitizer allows in a process that already runs threads.
int broadcastRoute(const char* verb)
{
    const char* argv[] = {"ip", "route", verb, "broadcast", "255.255.255.255", "dev", "lo",
                          "table", "local", "src", "127.0.0.1", nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

class HeadlessStatusTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    // Every figure with its unit: counts over the interval, rates averaged
    // over it.
    void summaryText_data()
    {
        QTest::addColumn<StatusSample>("now");
        QTest::addColumn<StatusCounts>("before");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        const d2xx::LineCounters before{10, 1, 2, 3, 0};
        const d2xx::LineCounters after{54, 2, 4, 6, 5};
        StatusSample running;
        running.counts = counts(144, 1050, after, 7);
        running.haveFrame = true;
        running.lastFrameSize = 25;
        running.lastStartCode = 0xCC;
        QTest::newRow("frames") << running << counts(100, 1000, before, 5) << 1.0
                                << "last 1 s: 44 frames read (44.0/s), the last 25 bytes with start code 204; 50 "
                                   "datagrams sent (50.0/s); on the line: 44 breaks, 1 framing error, 2 byte losses, "
                                   "3 frames dropped, 5 frames replaced by a newer one, 2 other start codes";
        QTest::newRow("a minute") << running << counts(100, 1000, before, 5) << 60.0
                                  << "last 60 s: 44 frames read (0.7/s), the last 25 bytes with start code 204; 50 "
                                     "datagrams sent (0.8/s); on the line: 44 breaks, 1 framing error, 2 byte "
                                     "losses, 3 frames dropped, 5 frames replaced by a newer one, 2 other start codes";
        StatusSample quiet;
        quiet.counts = counts(100, 1050, before);
        quiet.counts.sendFailures = 3;
        quiet.haveFrame = true;
        quiet.lastFrameSize = 513;
        QTest::newRow("no signal, sends failing")
            << quiet << counts(100, 1000, before) << 1.0
            << "last 1 s: no signal; 0 frames read (0.0/s); 50 datagrams sent (50.0/s), 3 not sent; on the line: 0 "
               "breaks, 0 framing errors, 0 byte losses, 0 frames dropped, 0 frames replaced by a newer one, 0 "
               "other start codes";
        StatusSample gone = running;
        gone.interfaceGone = true;
        QTest::newRow("interface gone, frames or not")
            << gone << counts(100, 1000, before, 5) << 1.0
            << "last 1 s: interface gone; 44 frames read (44.0/s), the last 25 bytes with start code 204; 50 "
               "datagrams sent (50.0/s); on the line: 44 breaks, 1 framing error, 2 byte losses, 3 frames dropped, "
               "5 frames replaced by a newer one, 2 other start codes";
        StatusSample reopened;  // a new open starts its line counts from zero
        reopened.counts = counts(103, 1001, d2xx::LineCounters{1, 0, 0, 0, 0});
        reopened.haveFrame = true;
        reopened.lastFrameSize = 513;
        QTest::newRow("counts that start again")
            << reopened << counts(100, 1000, after) << 1.0
            << "last 1 s: 3 frames read (3.0/s), the last 513 bytes with start code 0; 1 datagram sent (1.0/s); on "
               "the line: 1 break, 0 framing errors, 0 byte losses, 0 frames dropped, 0 frames replaced by a newer "
               "one, 0 other start codes";
    }
    void summaryText()
    {
        QFETCH(StatusSample, now);
        QFETCH(StatusCounts, before);
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(statusSummary(now, before, seconds)), text);
    }

    // A state is said when it changes, and only then: a second of samples
    // per row, with what the watch says after it.
    void stateChanges()
    {
        struct Second {
            const char* what;
            std::uint64_t frames, framingErrors, sent, failed;
            bool gone;
            QStringList said;
        };
        const std::vector<Second> seconds{
            {"frames from the start", 44, 0, 50, 0, false,
             {"DMX signal: 44 frames in the last second, 513 bytes, start code 0"}},
            {"more frames", 44, 0, 50, 0, false, {}},
            {"no frame", 0, 0, 50, 0, false, {"no DMX signal: no frame in the last second"}},
            {"still none", 0, 0, 50, 0, false, {}},
            {"unplugged", 0, 0, 50, 0, true, {"interface gone: waiting for it to come back"}},
            {"still gone", 0, 0, 50, 0, true, {}},
            {"back, with frames", 44, 0, 50, 0, false,
             {"interface back", "DMX signal: 44 frames in the last second, 513 bytes, start code 0"}},
            {"a framing error", 44, 1, 50, 0, false,
             {"line errors: 1 framing error, 0 byte losses, 0 frames dropped in the last second"}},
            {"another one", 44, 2, 50, 0, false, {}},
            {"sends fail", 44, 0, 10, 40, false, {"datagrams not sent: 40 of 50 failed in the last second"}},
            {"still failing", 44, 0, 0, 50, false, {}},
            {"sent again", 44, 0, 50, 0, false, {"datagrams sent again"}},
        };
        StatusWatch watch;
        StatusSample sample;
        sample.haveFrame = true;
        sample.lastFrameSize = 513;
        int quiet = 0;
        for (const Second& s : seconds) {
            sample.counts.framesRead += s.frames;
            sample.counts.line.breaks += s.frames;
            sample.counts.line.framingErrors += s.framingErrors;
            sample.counts.datagramsSent += s.sent;
            sample.counts.sendFailures += s.failed;
            sample.interfaceGone = s.gone;
            quiet = s.framingErrors ? 0 : quiet + 1;
            QStringList said;
            for (const std::string& line : watch.next(sample)) said << QString::fromStdString(line);
            QVERIFY2(said == s.said, qPrintable(QStringLiteral("%1: said \"%2\"").arg(s.what, said.join("\" \""))));
        }
        // Errors end when the line stayed clean long enough, said once.
        QStringList said;
        for (; quiet < StatusWatch::kQuietSecondsBeforeErrorsEnd; ++quiet) {
            sample.counts.framesRead += 44;
            for (const std::string& line : watch.next(sample)) said << QString::fromStdString(line);
        }
        QCOMPARE(said, QStringList{"no line errors for 10 s"});
    }

    void universeOnTheWire_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("warning");
        QTest::newRow("0") << "0" << 0 << "";
        QTest::newRow("255") << "255" << 255 << "";
        QTest::newRow("hex FF") << "$FF" << 255 << "";
        QTest::newRow("256 collides with 0")
            << "256" << 256
            << "--universe 256 is outside 0-255: the datagrams carry its low 8 bits, universe 0, the same as "
               "--universe 0";
        QTest::newRow("300") << "300" << 300
                             << "--universe 300 is outside 0-255: the datagrams carry its low 8 bits, universe 44, "
                                "the same as --universe 44";
        QTest::newRow("-1") << "-1" << -1
                            << "--universe -1 is outside 0-255: the datagrams carry its low 8 bits, universe 255, "
                               "the same as --universe 255";
    }
    void universeOnTheWire()
    {
        QFETCH(QString, given);
        QFETCH(int, value);
        QFETCH(QString, warning);
        const auto said = universeWarning(given.toStdString(), value);
        QCOMPARE(said ? QString::fromStdString(*said) : QString(), warning);
    }

    // The run's own ticks over a stepped line: each change said once, in
    // order, as it happens (a signal found and lost, a re-plug, sending
    // failing for want of a route and coming back), and the summary only on
    // its interval (none with 0).
    void ticksSayTheChanges_data()
    {
        QTest::addColumn<int>("interval");
        QTest::newRow("changes only") << 0;
        QTest::newRow("a summary every 2 s") << 2;
    }
    void ticksSayTheChanges()
    {
        QFETCH(int, interval);
        HeadlessFixture f(VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512), "0", interval);
        QVERIFY(f.connect());
        QStringList said;
        int ticks = 0;
        const auto tick = [&] {
            ++ticks;
            for (const std::string& line : f.run.tick()) said << QString::fromStdString(line);
        };
        const auto route = [](const char* verb) { return broadcastRoute(verb); };
        const auto sender = f.run.sender();

        QVERIFY(f.settle([&] { f.line->sendPatternFrame(0); }));
        tick();
        tick();
        f.line->unplug();
        QTRY_VERIFY_WITH_TIMEOUT(d2xx::interfaceGone(f.run.deviceHandle()), 10000);
        tick();
        f.line->replug();
        QTRY_VERIFY_WITH_TIMEOUT(!d2xx::interfaceGone(f.run.deviceHandle()), 10000);
        tick();
        QCOMPARE(route("del"), 0);
        const auto failed = sender->sendFailures();
        QTRY_VERIFY_WITH_TIMEOUT(sender->sendFailures() > failed, 10000);
        tick();
        QCOMPARE(route("add"), 0);
        const auto sent = sender->datagramsSent();
        QTRY_VERIFY_WITH_TIMEOUT(sender->datagramsSent() > sent, 10000);
        tick();  // the second with the route back may still hold failures
        const auto sentAgain = sender->datagramsSent();
        QTRY_VERIFY_WITH_TIMEOUT(sender->datagramsSent() > sentAgain, 10000);
        tick();

        const QStringList summaries = said.filter(QRegularExpression(QStringLiteral("^dmx2kvn: last \\d+ s: ")));
        QCOMPARE(summaries.size(), interval == 0 ? 0 : ticks / interval);
        QStringList changes = said;
        for (const QString& summary : summaries) changes.removeOne(summary);
        const QStringList expected{
            "^dmx2kvn: DMX signal: 1 frame in the last second, 513 bytes, start code 0$",
            "^dmx2kvn: no DMX signal: no frame in the last second$",
            "^dmx2kvn: interface gone: waiting for it to come back$",
            "^dmx2kvn: interface back$",
            "^dmx2kvn: no DMX signal: no frame in the last second$",
            "^dmx2kvn: datagrams not sent: \\d+ of \\d+ failed in the last second$",
            "^dmx2kvn: datagrams sent again$",
        };
        QVERIFY2(changes.size() == expected.size(), qPrintable(said.join('\n')));
        for (qsizetype i = 0; i < changes.size(); ++i)
            QVERIFY2(QRegularExpression(expected[i]).match(changes[i]).hasMatch(), qPrintable(said.join('\n')));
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
                     "^last \\d+ s: 3 frames read \\(\\d+\\.\\d/s\\), the last 513 bytes with start code 0; \\d+ "
                     "datagrams? sent \\(\\d+\\.\\d/s\\); on the line: 5 breaks, 2 framing errors, 1 byte loss, 1 frame "
                     "dropped, 0 frames replaced by a newer one, 1 other start code$"))
                     .match(first)
                     .hasMatch(),
                 qPrintable(first));

        const QString second = QString::fromStdString(f.run.takeStatusLine());
        QVERIFY2(second.contains(" s: no signal; ") &&
                     second.endsWith("on the line: 0 breaks, 0 framing errors, 0 byte losses, 0 frames dropped, 0 "
                                     "frames replaced by a newer one, 0 other start codes"),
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
        QVERIFY2(line.contains("the last 25 bytes with start code 204;"), qPrintable(line));
    }

    // The datagrams counted are the ones the sender got out.
    void countsDatagramsSent()
    {
        HeadlessFixture f(VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512));
        QVERIFY(f.connect());
        QTRY_VERIFY_WITH_TIMEOUT(f.run.sender()->datagramsSent() >= 3, 10000);
        const QString line = QString::fromStdString(f.run.takeStatusLine());
        QVERIFY2(QRegularExpression(QStringLiteral("; [1-9]\\d* datagrams? sent \\([1-9]")).match(line).hasMatch(),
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
            QVERIFY2(line.contains(" s: interface gone; "), qPrintable(line));
        }
    }
};

QTEST_GUILESS_MAIN(HeadlessStatusTest)
#include "test_headless_status.moc"
