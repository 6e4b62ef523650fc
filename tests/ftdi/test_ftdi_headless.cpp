// Headless mode on the emulated FT232R: the dongle is pulled out and plugged
// back in while the bridge runs, and the datagrams carry live frames again
// with nobody at the machine (the status line says so, also on an idle
// line); frames hit by line noise never reach the datagrams; a Pro widget on
// the chip is bridged the same; the program started before its dongle is
// plugged in waits for it, whatever the selection. No window and no widget:
// a QCoreApplication, as headless mode has.
#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "d2xx.h"
#include "datagram_capture.h"
#include "capture_files.h"
#include "emulated_ftdi.h"
#include "ftdi_backend.h"
#include "headless_run.h"
#include "line_datagrams.h"
#include "replay_backend.h"
#include "scratch.h"
#include "private_network.h"
#include "worker_host.h"

using namespace std::chrono_literals;

// A bridge's options with only the universe set, as --universe N gives them.
BridgeOptions universe(const std::string& text)
{
    BridgeOptions options;
    options.universe = text;
    return options;
}

class TestFtdiHeadless : public QObject {
    Q_OBJECT

    std::unique_ptr<ftdiemu::Testbed> testbed_;

    // Takes status lines once a second, events running meanwhile, until one
    // contains `text` (or, with `says` false, until one lacks it).
    static bool statusSays(HeadlessRun& run, const std::string& text, std::chrono::milliseconds timeout,
                           bool says = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            QTest::qWait(1000);
            if ((run.takeStatusLine().find(text) != std::string::npos) == says) return true;
        }
        return false;
    }

    static bool firstLiveFrame(DatagramCapture& udp, ftdiemu::EmulatedFtdi& chip, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto received = udp.receive(500ms, [] { QCoreApplication::processEvents(); });
            if (!received || received->bytes.size() != 521) continue;
            const std::vector<std::uint8_t> slots(received->bytes.begin() + 9, received->bytes.end());
            if (ftdiemu::frameWithSlots(slots, chip.lineBreaks())) return true;
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(ftdiemu::underUmockdevWrapper(), "run this test under umockdev-wrapper");
        requirePrivateNetwork();  // this test broadcasts
        testbed_ = std::make_unique<ftdiemu::Testbed>();
        d2xx::unregisterAllBackends();
        d2xx::registerFtdiBackend();
    }

    void cleanupTestCase() { d2xx::unregisterAllBackends(); }

    void replugResumesWithNobodyAtTheMachine()
    {
        DatagramCapture udp;
        auto chip = testbed_->addChip();
        ftdiemu::DmxLine line;
        line.slots = ftdiemu::kLineSlots;
        line.chipBuffer = 65536;
        chip->startLine(line);

        HeadlessRun run(universe("7"));
        QVERIFY(run.connect());
        QVERIFY2(ftdiemu::datagramsCarryFrames(udp, *chip, 7, 3), "the datagrams do not carry the frames");

        chip->unplug();
        QVERIFY2(statusSays(run, "interface gone", 5s), "the status line does not say the interface is gone");
        udp.drain();
        const auto meanwhile = udp.receive(1000ms, [] { QCoreApplication::processEvents(); });
        QVERIFY2(meanwhile, "no datagrams while the dongle is away");

        chip->replug();  // and nothing else
        // Until the first frame after the re-plug, the datagrams carry the
        // last levels from before it (the line counts its frames anew).
        QVERIFY2(firstLiveFrame(udp, *chip, 5s), "no frame of the line in the datagrams after re-plugging");
        QVERIFY2(ftdiemu::datagramsCarryFrames(udp, *chip, 7, 3), "no live frames in the datagrams after re-plugging");
        QCOMPARE(chip->latency(), std::uint8_t{1});
        QCOMPARE(chip->baudValue(), std::uint16_t{0x000C});
        QCOMPARE(chip->lineProperties(), std::uint16_t{0x1008});
        QVERIFY(chip->rts());

        run.stop();
        QVERIFY(chip->waitFor([&] { return chip->kernelDriverBound(); }, 2000ms));
        chip->stopLine();
    }

    // No DMX on the line: nothing wakes the receiver, yet the status line
    // says the interface is back as soon as it is.
    void statusSaysTheInterfaceIsBackOnAnIdleLine()
    {
        auto chip = testbed_->addChip();
        HeadlessRun run(universe("3"));
        QVERIFY(run.connect());
        chip->unplug();
        QVERIFY2(statusSays(run, "interface gone", 5s), "the status line does not say the interface is gone");
        chip->replug();
        QVERIFY(chip->waitFor([&] { return chip->claimed(); }, 5000ms));
        QVERIFY2(statusSays(run, "interface gone", 5s, false), "the status line still says the interface is gone");
        run.stop();
    }

    // The program started before its dongle is plugged in: it says once
    // that it waits (no usage, no exit), and once the dongle is there its
    // frames are in the datagrams.
    void waitsForItsInterfaceFromTheStart_data()
    {
        QTest::addColumn<QStringList>("device");
        QTest::newRow("path") << QStringList{"--device", "path:1-1.4"};
        QTest::newRow("serial") << QStringList{"--device", "serial:W0000001"};
        QTest::newRow("description") << QStringList{"--device", "FT232R USB UART"};
        QTest::newRow("no --device") << QStringList{};
    }
    void waitsForItsInterfaceFromTheStart()
    {
        QFETCH(QStringList, device);
        DatagramCapture udp;
        QProcess program;
        program.start(QStringLiteral(DMX2KVN_PROGRAM), QStringList{"--headless", "--universe", "9"} + device);
        QVERIFY(program.waitForStarted());
        QTest::qWait(1500);
        QCOMPARE(program.state(), QProcess::Running);

        ftdiemu::ChipIdentity id;
        id.ports = {1, 4};
        id.serial = "W0000001";
        auto chip = testbed_->addChip(id);
        ftdiemu::DmxLine line;
        line.slots = ftdiemu::kLineSlots;
        line.chipBuffer = 65536;
        chip->startLine(line);
        // Sending starts with the connection.
        const bool connected = udp.receive(10s, [] { QCoreApplication::processEvents(); }).has_value();
        const bool carried = connected && ftdiemu::datagramsCarryFrames(udp, *chip, 9, 3);
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
        chip->stopLine();
        const QString said = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(carried, qPrintable("the datagrams do not carry the frames; the program said:\n" + said));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(said.count("waiting for") == 1, qPrintable(said));
        QVERIFY2(!said.contains("usage:"), qPrintable(said));
        QVERIFY(chip->waitFor([&] { return chip->kernelDriverBound(); }, 2000ms));
    }

    // --record as a user gives it: the program writes what the dongle
    // delivered, and a replay of the file gives the line's frames, whole.
    void recordWritesWhatTheDongleDelivered()
    {
        scratch::Folder folder("h-cap-record");
        const QString file = QString::fromStdString((folder.path() / "dongle.pcap").string());
        DatagramCapture udp;
        auto chip = testbed_->addChip();
        ftdiemu::DmxLine line;
        line.slots = ftdiemu::kLineSlots;
        line.chipBuffer = 65536;
        chip->startLine(line);
        QProcess program;
        program.start(QStringLiteral(DMX2KVN_PROGRAM),
                      QStringList{"--headless", "--record", file, "--record-limit", "20M"});
        QVERIFY(program.waitForStarted());
        // Sending starts with the connection.
        const bool connected = udp.receive(10s, [] { QCoreApplication::processEvents(); }).has_value();
        const bool carried = connected && ftdiemu::datagramsCarryFrames(udp, *chip, 0, 20, line);
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
        chip->stopLine();
        const QString said = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(carried, qPrintable(said));
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(chip->waitFor([&] { return chip->kernelDriverBound(); }, 2000ms));

        d2xx::unregisterAllBackends();
        d2xx::capture::registerReplayBackend();
        const auto replayed = capturetest::replay(file.toStdString() + "@fast");
        d2xx::unregisterAllBackends();
        d2xx::registerFtdiBackend();
        QVERIFY2(replayed.opened, replayed.error.c_str());
        QVERIFY2(replayed.frames.size() >= 20, qPrintable(QString::number(replayed.frames.size())));
        // The first frame follows the purge that ends the probe for a
        // widget: a start code at the end of a packet with BI still set is
        // taken for a break there, live as in the replay (ftdi_packets.h).
        for (std::size_t i = 1; i < replayed.frames.size(); ++i) {
            const auto& frame = replayed.frames[i];
            QVERIFY2(ftdiemu::frameWithSlots(std::vector<std::uint8_t>(frame.begin() + 1, frame.end()),
                                             chip->lineBreaks()),
                     drivertest::hex(frame).c_str());
        }
    }

    // Noise on the line: a byte with a framing error in the middle of some
    // frames, and in the mark after others. Those frames never reach the
    // datagrams, neither garbled nor whole; the line's counts have them as
    // framing errors and dropped frames.
    void noiseNeverReachesTheDatagrams()
    {
        DatagramCapture udp;
        auto chip = testbed_->addChip();
        ftdiemu::DmxLine line;
        line.slots = ftdiemu::kLineSlots;
        line.chipBuffer = 65536;
        line.noiseInFrameEvery = 3;
        line.noiseAfterFrameEvery = 4;
        chip->startLine(line);

        HeadlessRun run(universe("7"));
        QVERIFY(run.connect());
        QVERIFY2(ftdiemu::datagramsCarryFrames(udp, *chip, 7, 20, line),
                 "the datagrams carry a frame the noise hit, or no frames");
        d2xx::LineCounters counters;
        QVERIFY(d2xx::getLineCounters(run.deviceHandle(), &counters));
        QVERIFY2(counters.framingErrors > 0 && counters.framesDropped > 0,
                 "the noise was not counted as framing errors and dropped frames");

        run.stop();
        QVERIFY(chip->waitFor([&] { return chip->kernelDriverBound(); }, 2000ms));
        chip->stopLine();
    }

    // A Pro widget instead of a plain dongle: the same Connect, and the
    // datagrams carry the frames of its label-5 messages, whole.
    void proWidgetIsBridged()
    {
        DatagramCapture udp;
        ftdiemu::ChipIdentity id;
        id.product = "DMX USB PRO";
        id.serial = "EN000001";
        id.proWidget = ftdiemu::ProWidgetIdentity{};
        auto chip = testbed_->addChip(id);

        HeadlessRun run(universe("5"));
        QVERIFY(run.connect());
        constexpr int kFrames = 400;
        std::vector<ftdiemu::ProFrame> frames;
        for (int k = 0; k < kFrames; ++k)
            frames.push_back({0, ftdiemu::lineFrame(ftdiemu::kLineSlots, static_cast<std::uint64_t>(k)), 20ms});
        chip->sendProFrames(frames);
        QVERIFY2(ftdiemu::datagramsCarryFrames(udp, [] { return std::uint64_t{kFrames}; }, 5, 5),
                 "the datagrams do not carry the widget's frames");
        QVERIFY(std::abs(chip->baudRate() - 57600) < 57600 * 0.03);  // its link kept

        run.stop();
        QVERIFY(chip->waitFor([&] { return chip->kernelDriverBound(); }, 2000ms));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TestFtdiHeadless test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ftdi_headless.moc"
