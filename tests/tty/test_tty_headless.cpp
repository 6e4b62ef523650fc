// The real program in headless mode with a Pro widget on a serial device
// chosen by path (--device tty:/dev/pts/N): a pseudo-terminal plays the
// widget, and the datagrams must carry its slots; started before its port
// is there, it waits for it. Runs inside
// scripts/netns-run; the program inherits the private namespace.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

#include "datagram_capture.h"
#include "private_network.h"
#include "pty_pro_widget.h"

namespace {

constexpr int kGenerousMs = 10000;

std::vector<std::uint8_t> distinctFrame()
{
    std::vector<std::uint8_t> frame(513);
    for (std::size_t i = 1; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
    frame[1] = 0xFF;  // the link passes it as it is, never doubled
    return frame;
}

}  // namespace

class TtyHeadlessTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    void datagramsCarryTheWidgetsSlots()
    {
        ttytest::PtyProWidget widget;
        QVERIFY(widget.ok());
        widget.letGoOfSlave();  // the program would find it open in this process: busy
        DatagramCapture capture;
        QProcess program;
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(DMX2KVN_PROGRAM),
                      {"--headless", "--universe", "7", "--device", QString::fromStdString("tty:" + widget.slavePath())});
        QVERIFY(program.waitForStarted());
        QVERIFY2(QTest::qWaitFor([&] { return widget.sendAlwaysRequested(); }, kGenerousMs),
                 "the program never asked the widget for its packets");

        QVERIFY2(carriesSlots(widget, capture), "no datagram carried the widget's slots");

        QVERIFY(::kill(static_cast<pid_t>(program.processId()), SIGTERM) == 0);
        QVERIFY(program.waitForFinished(kGenerousMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }

    // Started before its port is there (a service at boot, tty: naming a
    // link that comes with the adapter): it says once that it waits, no
    // usage, no exit; when the port appears its slots are broadcast.
    void waitsForItsPortFromTheStart()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string link = dir.filePath("dmx-port").toStdString();
        DatagramCapture capture;
        QProcess program;
        program.start(QStringLiteral(DMX2KVN_PROGRAM),
                      {"--headless", "--universe", "7", "--device", QString::fromStdString("tty:" + link)});
        QVERIFY(program.waitForStarted());
        QTest::qWait(1500);
        QCOMPARE(program.state(), QProcess::Running);

        ttytest::PtyProWidget widget;
        QVERIFY(widget.ok());
        widget.letGoOfSlave();
        QVERIFY(::symlink(widget.slavePath().c_str(), link.c_str()) == 0);
        QVERIFY2(QTest::qWaitFor([&] { return widget.sendAlwaysRequested(); }, kGenerousMs),
                 "the program never took the port");
        const bool carried = carriesSlots(widget, capture);
        QVERIFY(::kill(static_cast<pid_t>(program.processId()), SIGTERM) == 0);
        QVERIFY(program.waitForFinished(kGenerousMs));
        const QString said = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(carried, qPrintable("no datagram carried the widget's slots; the program said:\n" + said));
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(said.count("waiting for") == 1, qPrintable(said));
        QVERIFY2(!said.contains("usage:"), qPrintable(said));
    }

private:
    // Sends a distinct frame until a datagram of universe 7 carries its slots.
    static bool carriesSlots(ttytest::PtyProWidget& widget, DatagramCapture& capture)
    {
        const auto frame = distinctFrame();
        const std::vector<std::uint8_t> header{'K', 'V', 'D', 'A', 7, 0x00, 0x01, 0x02, 0x00};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
        while (std::chrono::steady_clock::now() < deadline) {
            widget.sendDmx(frame);
            while (auto d = capture.receive(std::chrono::milliseconds(20))) {
                if (d->bytes.size() != 521 || !std::equal(header.begin(), header.end(), d->bytes.begin())) return false;
                if (std::equal(frame.begin() + 1, frame.end(), d->bytes.begin() + 9)) return true;
            }
        }
        return false;
    }
};

QTEST_GUILESS_MAIN(TtyHeadlessTest)
#include "test_tty_headless.moc"
