// The real program in headless mode with a Pro widget on a serial device
// chosen by path (--device tty:/dev/pts/N): a pseudo-terminal plays the
// widget, and the datagrams must carry its slots. Runs inside
// scripts/netns-run; the program inherits the private namespace.
#include <QProcess>
#include <QtTest>

#include <signal.h>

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

        const auto frame = distinctFrame();
        const std::vector<std::uint8_t> header{'K', 'V', 'D', 'A', 7, 0x00, 0x01, 0x02, 0x00};
        bool carried = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
        while (!carried && std::chrono::steady_clock::now() < deadline) {
            widget.sendDmx(frame);
            while (auto d = capture.receive(std::chrono::milliseconds(20))) {
                QCOMPARE(d->bytes.size(), std::size_t{521});
                QCOMPARE(std::vector<std::uint8_t>(d->bytes.begin(), d->bytes.begin() + 9), header);
                if (std::equal(frame.begin() + 1, frame.end(), d->bytes.begin() + 9)) carried = true;
            }
        }
        QVERIFY2(carried, "no datagram carried the widget's slots");

        QVERIFY(::kill(static_cast<pid_t>(program.processId()), SIGTERM) == 0);
        QVERIFY(program.waitForFinished(kGenerousMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TtyHeadlessTest)
#include "test_tty_headless.moc"
