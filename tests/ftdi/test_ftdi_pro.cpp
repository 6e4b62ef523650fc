// A Pro widget on the emulated FT232R (umockdev, real libftdi and libusb):
// the open probes for it, and its label-5 messages come out of the driver
// calls the receiver makes as exact frames; a plain chip is not taken for
// one and is read raw as ever; a re-plugged widget is told again to send;
// --list-devices tells the two kinds apart and, with --device, touches only
// the chosen chip.
//
// Runs under umockdev-wrapper (see tests/ftdi.cmake).
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "d2xx.h"
#include "emulated_ftdi.h"
#include "ftdi_backend.h"
#include "ftdi_test_support.h"

using namespace std::chrono_literals;
using namespace ftditest;
using Bytes = std::vector<std::uint8_t>;
using ftdiemu::EmulatedFtdi;
using ftdiemu::ProFrame;
using ftdiemu::WidgetMessage;

Q_DECLARE_METATYPE(std::vector<ProFrame>)

namespace {

constexpr std::uint8_t kQueueOverflow = 0x01, kOverrun = 0x02;

Bytes frameOf(std::size_t length, std::uint8_t startCode, std::uint8_t seed)
{
    Bytes frame(length);
    frame[0] = startCode;
    for (std::size_t i = 1; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return frame;
}

ftdiemu::ChipIdentity widgetIdentity()
{
    ftdiemu::ChipIdentity id;
    id.product = "DMX USB PRO";
    id.serial = "EN123456";
    id.proWidget = ftdiemu::ProWidgetIdentity{};
    return id;
}

bool heard(const EmulatedFtdi& chip, const WidgetMessage& message)
{
    const auto all = chip.widgetHeard();
    return std::find(all.begin(), all.end(), message) != all.end();
}

const WidgetMessage kSendAlways{8, {0}};

bool contains(const std::vector<std::string>& log, const std::string& entry)
{
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// Reads passes like the receiver until one brings a frame (or `timeout`
// passes); the error words of every pass are or-ed into `errors`.
ReadFrame nextFrame(d2xx::Handle h, std::uint32_t& errors, std::chrono::milliseconds timeout = 3000ms)
{
    HandleWatchdog watchdog(h, timeout + 2000ms);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        ReadFrame f = readLikeTheReceiver(h);
        if (!f.waited) return f;
        errors |= f.errors;
        if (!f.bytes.empty()) return f;
    }
    return {};
}

// The program itself, as a user runs it, under the same emulation.
QString runProgram(const QStringList& arguments, int& exitCode)
{
    QProcess program;
    program.start(QStringLiteral(DMX2KVN_PROGRAM), arguments);
    if (!program.waitForFinished(20000)) {
        program.kill();
        program.waitForFinished();
        exitCode = -1;
        return {};
    }
    exitCode = program.exitCode();
    return QString::fromUtf8(program.readAllStandardOutput()) + QString::fromUtf8(program.readAllStandardError());
}

}  // namespace

class TestFtdiPro : public QObject {
    Q_OBJECT

    std::unique_ptr<ftdiemu::Testbed> testbed_;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(ftdiemu::underUmockdevWrapper(), "run this test under umockdev-wrapper");
        testbed_ = std::make_unique<ftdiemu::Testbed>();
        d2xx::unregisterAllBackends();
        d2xx::registerFtdiBackend();
    }

    void cleanupTestCase() { d2xx::unregisterAllBackends(); }

    void cleanup()
    {
        d2xx::unregisterAllBackends();
        d2xx::registerFtdiBackend();
    }

    // The probe finds the widget: it heard labels 10 and 3 at its own link
    // speed, then label 8 (send always); the window's 250000 8N2 never
    // reaches the chip, and RTS stays as it was.
    void connectFindsTheWidget()
    {
        auto chip = testbed_->addChip(widgetIdentity());
        QElapsedTimer connectTime;
        connectTime.start();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        qInfo("Connect of a widget: %lld ms", static_cast<long long>(connectTime.elapsed()));
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);

        QVERIFY(heard(*chip, WidgetMessage{10, {}}));
        QVERIFY(heard(*chip, WidgetMessage{3, {0, 0}}));
        QVERIFY(heard(*chip, kSendAlways));
        QVERIFY2(std::abs(chip->baudRate() - 57600) < 57600 * 0.03, qPrintable(QString::number(chip->baudRate())));
        QCOMPARE(chip->lineProperties(), ftdiemu::k8N1);
        QCOMPARE(chip->latency(), std::uint8_t{1});
        QVERIFY(!chip->rts());
        d2xx::DCB dcb{};
        QVERIFY(d2xx::getCommState(h, &dcb));
        QCOMPARE(dcb.BaudRate, 250000u);  // kept for the caller all the same
        QCOMPARE(dcb.StopBits, d2xx::TWOSTOPBITS);

        chip->clearLogs();
        QVERIFY(d2xx::closeHandle(h));
        QVERIFY(contains(chip->ioctlLog(), "CONNECT 0"));
        QVERIFY(chip->kernelDriverBound());
        QVERIFY(!chip->claimed());
    }

    void frames_data()
    {
        QTest::addColumn<std::vector<ProFrame>>("sent");
        QTest::addColumn<Bytes>("expected");
        QTest::addColumn<std::uint32_t>("errors");  // CE bits that must be in the error words
        const Bytes full = frameOf(513, 0x00, 1), mid = frameOf(200, 0x00, 2), shortFrame = frameOf(25, 0x00, 3);
        const Bytes textFrame = frameOf(101, 0x17, 4);
        QTest::newRow("513 bytes") << std::vector<ProFrame>{{0, full, {}}} << full << 0u;
        QTest::newRow("200 bytes") << std::vector<ProFrame>{{0, mid, {}}} << mid << 0u;
        QTest::newRow("25 bytes") << std::vector<ProFrame>{{0, shortFrame, {}}} << shortFrame << 0u;
        QTest::newRow("start code 0x17") << std::vector<ProFrame>{{0, textFrame, {}}} << textFrame << 0u;
        // A status bit drops its frame: the next one is read, never the bad one.
        QTest::newRow("overrun drops its frame")
            << std::vector<ProFrame>{{kOverrun, frameOf(513, 0, 9), {}}, {0, mid, 5ms}} << mid << d2xx::CE_OVERRUN;
        QTest::newRow("queue overflow drops its frame")
            << std::vector<ProFrame>{{kQueueOverflow, frameOf(513, 0, 9), {}}, {0, shortFrame, 5ms}} << shortFrame
            << d2xx::CE_RXOVER;
    }

    // Each label-5 message is read as exactly one frame, at once (not one
    // frame late): the frame comes out before the next message is sent.
    void frames()
    {
        QFETCH(std::vector<ProFrame>, sent);
        QFETCH(Bytes, expected);
        QFETCH(std::uint32_t, errors);
        auto chip = testbed_->addChip(widgetIdentity());
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);

        for (int round = 0; round < 3; ++round) {
            chip->sendProFrames(sent);
            std::uint32_t seen = 0;
            const ReadFrame f = nextFrame(h, seen);
            QVERIFY2(f.waited, "no frame came");
            QCOMPARE(f.bytes, expected);
            // After a dropped frame, the pass its error started reads the
            // next frame without a count; otherwise the count is the frame's.
            if (errors == 0) QCOMPARE(f.count, static_cast<std::uint32_t>(expected.size()));
            QVERIFY(seen & d2xx::CE_BREAK);
            QCOMPARE(seen & errors, errors);
        }
        QVERIFY(d2xx::closeHandle(h));
    }

    // Bytes lost on the chip's link (OE on a packet) in the middle of a
    // label-5 message: the next message's bytes are just as many as the
    // ones missing and end in 0xE7 where the cut message would, so a parser
    // that did not know of the loss would take them for its rest and give a
    // spliced frame. The receiver sees CE_OVERRUN; every frame read is a
    // whole message the widget sent (the one after the loss, or the next).
    void lostBytesNeverSpliceAFrame()
    {
        auto chip = testbed_->addChip(widgetIdentity());
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);

        const Bytes cut = ftdiemu::receivedDmxMessage(0, frameOf(513, 0, 6));
        constexpr std::size_t kept = 488;
        const Bytes afterLoss = frameOf(25, 0, 7), next = frameOf(200, 0, 8);
        const Bytes afterLossMessage = ftdiemu::receivedDmxMessage(0, afterLoss);
        QCOMPARE(afterLossMessage.size(), cut.size() - kept);  // it would complete the cut one
        std::vector<ftdiemu::Packet> packets;
        for (auto& data : ftdiemu::packetData(Bytes(cut.begin(), cut.begin() + kept)))
            packets.push_back({ftdiemu::kIdleLineStatus, std::move(data), {}});
        for (auto& data : ftdiemu::packetData(afterLossMessage))
            packets.push_back({ftdiemu::kIdleLineStatus, std::move(data), {}});
        packets[packets.size() - 1].lineStatus |= ftdiemu::kOE;  // the packet after the loss (one here)
        for (auto& data : ftdiemu::packetData(ftdiemu::receivedDmxMessage(0, next)))
            packets.push_back({ftdiemu::kIdleLineStatus, std::move(data), 5ms});
        chip->sendPackets(packets);

        std::uint32_t seen = 0;
        ReadFrame f;
        for (int frames = 0; frames < 2 && f.bytes != next; ++frames) {
            f = nextFrame(h, seen);
            QVERIFY2(f.waited, "no frame came");
            QVERIFY2(f.bytes == afterLoss || f.bytes == next,
                     qPrintable(QStringLiteral("a frame of %1 bytes that the widget never sent").arg(f.bytes.size())));
        }
        QCOMPARE(f.bytes, next);
        QVERIFY(seen & d2xx::CE_OVERRUN);
    }

    // A plain FT232R answers nothing: it is read raw exactly as before (the
    // line set to 250000 8N2, frames of the DMX line exact), after one probe
    // wait, which is shown.
    void plainChipIsNotTakenForAWidget()
    {
        auto chip = testbed_->addChip();
        QElapsedTimer connectTime;
        connectTime.start();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        const auto elapsed = connectTime.elapsed();
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        qInfo("Connect of a plain FT232R, probe wait included: %lld ms", static_cast<long long>(elapsed));
        QVERIFY(chip->bytesWritten() > 0);  // the probe was sent...
        QCOMPARE(chip->baudValue(), std::uint16_t{0x000C});  // ...and the line is the DMX line
        QCOMPARE(chip->lineProperties(), std::uint16_t{0x1008});
        setUpLikeTheReceiver(h);
        QVERIFY(chip->rts());

        constexpr int slots = 100;
        ftdiemu::DmxLine line;
        line.slots = slots;
        line.chipBuffer = 65536;
        chip->startLine(line);
        FrameMatcher matcher(slots);
        HandleWatchdog watchdog(h, 20000ms);
        int exact = 0;
        for (int passes = 0; exact < 30 && passes < 2000; ++passes) {
            const ReadFrame f = readLikeTheReceiver(h);
            QVERIFY(f.waited);
            if (f.bytes.empty()) continue;
            QVERIFY2(matcher.match(f.bytes, chip->lineBreaks()), drivertest::hex(f.bytes).c_str());
            ++exact;
        }
        chip->stopLine();
        QCOMPARE(exact, 30);
        QVERIFY(d2xx::closeHandle(h));
    }

    // Pro widgets are FT232Rs: another chip (an FT232H here) gets no word
    // written to it and no probe wait.
    void otherChipsAreNotProbed()
    {
        ftdiemu::ChipIdentity id;
        id.productId = 0x6014;
        id.bcdDevice = 0x0900;
        id.product = "FT232H DMX";
        id.proWidget = ftdiemu::ProWidgetIdentity{};  // it would answer
        auto chip = testbed_->addChip(id);
        QElapsedTimer connectTime;
        connectTime.start();
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        qInfo("Connect of an FT232H (never probed): %lld ms", static_cast<long long>(connectTime.elapsed()));
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        QCOMPARE(chip->bytesWritten(), std::uint64_t{0});
        QVERIFY(chip->widgetHeard().empty());
        QCOMPARE(chip->lineProperties(), std::uint16_t{0x1008});  // the DMX line (8N2), as ever
    }

    // Pulled out and plugged back in: the widget, powered up afresh, hears
    // label 8 again on its own link, and frames come again.
    void replugTellsTheWidgetAgain()
    {
        auto chip = testbed_->addChip(widgetIdentity());
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);
        chip->unplug();
        chip->replug();
        QVERIFY2(chip->waitFor([&] { return heard(*chip, kSendAlways); }, 5000ms), "no label 8 after the re-plug");
        QVERIFY(std::abs(chip->baudRate() - 57600) < 57600 * 0.03);
        const Bytes frame = frameOf(513, 0, 5);
        std::uint32_t seen = 0;
        ReadFrame f;
        // The receiver's passes fail while the device is away; they may
        // still, for a moment, after the widget heard label 8.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (f.bytes.empty() && std::chrono::steady_clock::now() < deadline) {
            chip->sendProFrames({{0, frame, {}}});
            f = nextFrame(h, seen, 500ms);
            if (!f.waited) std::this_thread::sleep_for(20ms);
        }
        QCOMPARE(f.bytes, frame);
        QVERIFY(d2xx::closeHandle(h));
    }

    // Pulled out again while it is being reopened, right after its reads
    // were started (as the widget is told label 8): that loss is not
    // missed. The device stays away and looks for the dongle again, and
    // when it is plugged in once more, the widget hears label 8 and frames
    // come.
    void unpluggedWhileBeingReopened()
    {
        auto chip = testbed_->addChip(widgetIdentity());
        const d2xx::Handle h = connectLikeTheWindow();
        const ClosedAtEnd closer{h};
        QVERIFY2(h != d2xx::INVALID_HANDLE_VALUE, d2xx::lastOpenError().c_str());
        setUpLikeTheReceiver(h);
        chip->unplugAtNextWrite();
        chip->unplug();
        chip->replug();
        QVERIFY2(chip->waitFor([&] { return !chip->plugged(); }, 5000ms), "the reopen wrote nothing");
        std::this_thread::sleep_for(300ms);  // the device, had it missed the loss, would think itself back
        // The receiver's wait fails at once, as while the dongle is away.
        Background wait([h] { return readLikeTheReceiver(h).waited; });
        QVERIFY2(wait.waitFinished(1000ms), "the receiver waits on a device without reads");
        QVERIFY(!wait.result());
        chip->replug();
        QVERIFY2(chip->waitFor([&] { return heard(*chip, kSendAlways); }, 5000ms), "never reopened");
        const Bytes frame = frameOf(513, 0, 5);
        std::uint32_t seen = 0;
        ReadFrame f;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (f.bytes.empty() && std::chrono::steady_clock::now() < deadline) {
            chip->sendProFrames({{0, frame, {}}});
            f = nextFrame(h, seen, 500ms);
            if (!f.waited) std::this_thread::sleep_for(20ms);
        }
        QCOMPARE(f.bytes, frame);
    }

    // --list-devices, run as a user runs it, opens nothing; with --probe the
    // widget is named with its firmware and serial, the plain chip as ftdi;
    // both are released after.
    // With --device naming one, only that one is probed and listed: the
    // other sees no ioctl at all.
    void listDevicesTellsTheKinds()
    {
        auto id = widgetIdentity();
        id.ports = {2};
        auto widget = testbed_->addChip(id);
        ftdiemu::ChipIdentity plainId;
        plainId.ports = {3};
        auto plain = testbed_->addChip(plainId);

        int exitCode = 0;
        // A plain listing reads sysfs only: neither chip sees an ioctl (an
        // open would take ftdi_sio away from whoever uses the port).
        const QString listed = runProgram({"--list-devices"}, exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(listed.contains("path:1-2 ") && listed.contains("path:1-3 "), qPrintable(listed));
        QCOMPARE(widget->ioctlCount(), std::uint64_t{0});
        QCOMPARE(plain->ioctlCount(), std::uint64_t{0});

        const QString all = runProgram({"--list-devices", "--probe"}, exitCode);
        QCOMPARE(exitCode, 0);
        const QStringList lines = all.split('\n', Qt::SkipEmptyParts);
        const auto widgetLine = lines.filter("path:1-2 ");
        const auto plainLine = lines.filter("path:1-3 ");
        QCOMPARE(widgetLine.size(), 1);
        QCOMPARE(plainLine.size(), 1);
        QVERIFY2(widgetLine[0].contains("\tPro widget, firmware 1.44, serial 12345678\t"), qPrintable(all));
        QVERIFY2(plainLine[0].contains("\tftdi\tcan open"), qPrintable(all));
        for (EmulatedFtdi* chip : {widget.get(), plain.get()}) {
            QVERIFY(chip->kernelDriverBound());
            QVERIFY(!chip->claimed());
        }
        QVERIFY(!heard(*widget, kSendAlways));  // listing starts no stream

        const auto widgetIoctls = widget->ioctlCount();
        const QString chosen = runProgram({"--list-devices", "--device", "path:1-3"}, exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(chosen.contains("path:1-3 ") && chosen.contains("\tftdi\t"), qPrintable(chosen));
        QVERIFY2(!chosen.contains("path:1-2 "), qPrintable(chosen));
        QCOMPARE(widget->ioctlCount(), widgetIoctls);
    }
};

QTEST_GUILESS_MAIN(TestFtdiPro)

#include "test_ftdi_pro.moc"
