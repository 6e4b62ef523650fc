// End to end with the emulated FT232R: the real window (TForm1), its Connect
// through the FTDI backend, the receiver showing the frames, and the sender's
// datagrams in the private network namespace carrying them; then unplugging,
// Disconnect, re-plugging and Connect; and "No device" with the reason on
// stderr when the interface cannot be opened.
//
// Runs under umockdev-wrapper inside scripts/netns-run (see tests/ftdi.cmake).
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "form.h"
#include "d2xx.h"
#include "datagram_capture.h"
#include "emulated_ftdi.h"
#include "ftdi_backend.h"
#include "ftdi_test_support.h"
#include "line_datagrams.h"
#include "string_grid.h"
#include "window_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSlots = 512;

// Captures what is written to stderr (fd 2) while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        char path[] = "/tmp/dmx2kvn-stderr-XXXXXX";
        file_ = ::mkstemp(path);
        path_ = path;
        saved_ = ::dup(2);
        ::dup2(file_, 2);
    }
    ~StderrCapture()
    {
        restore();
        ::unlink(path_.c_str());
    }
    std::string text()
    {
        restore();
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        ::unlink(path_.c_str());
        return all.str();
    }

private:
    void restore()
    {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(file_);
        saved_ = -1;
    }
    int file_ = -1, saved_ = -1;
    std::string path_;
};

}  // namespace

class TestFtdiWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<ftdiemu::Testbed> testbed_;
    std::unique_ptr<TForm1> form_;

    // Clicks Button2; returns the text of the message box it raised (answered
    // with OK), or an empty string.
    QString click() { return clickAnsweringMessages(form_->Button2).text; }

    std::vector<std::uint8_t> gridSlots() const
    {
        std::vector<std::uint8_t> slots;
        for (int row = 1; row <= 32; ++row)
            for (int column = 1; column <= 16; ++column)
                slots.push_back(static_cast<std::uint8_t>(form_->StringGrid->Cells(column, row).toInt()));
        return slots;
    }

    // Waits until the window shows a whole frame of the line, different from
    // `notThis`; returns its k.
    std::optional<std::uint64_t> waitForShownFrame(ftdiemu::EmulatedFtdi& chip, std::optional<std::uint64_t> notThis,
                                                   std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (form_->Edit3->text() != QStringLiteral("513") || form_->Edit1->text() != QStringLiteral("0")) continue;
            const auto k = ftdiemu::frameWithSlots(gridSlots(), chip.lineBreaks());
            if (k && k != notThis) return k;
        }
        return std::nullopt;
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

    void init()
    {
        form_ = std::make_unique<TForm1>();
        Form1 = form_.get();
        form_->show();
        form_->Edit2->setText(QStringLiteral("7"));
    }

    void cleanup()
    {
        if (form_) form_->close();
        form_.reset();
        Form1 = nullptr;
    }

    void cleanupTestCase() { d2xx::unregisterAllBackends(); }

    void noInterfaceSaysNoDevice()
    {
        QCOMPARE(click(), QStringLiteral("No device"));
        QCOMPARE(form_->Button2->text(), QStringLiteral("Connect"));
    }

    void framesOnTheWindowAndInTheDatagrams()
    {
        DatagramCapture udp;
        auto chip = testbed_->addChip();
        ftdiemu::DmxLine line;
        line.slots = kSlots;
        line.chipBuffer = 65536;  // see test_ftdi_backend: a starved test host must not overrun the chip
        chip->startLine(line);

        QCOMPARE(click(), QString());
        QCOMPARE(form_->Button2->text(), QStringLiteral("Disconnect"));
        QCOMPARE(chip->latency(), std::uint8_t{1});
        QCOMPARE(chip->baudValue(), std::uint16_t{0x000C});
        QCOMPARE(chip->lineProperties(), std::uint16_t{0x1008});
        QVERIFY(chip->waitFor([&] { return chip->rts(); }, 2000ms));  // the receiver's SETRTS

        auto first = waitForShownFrame(*chip, std::nullopt, 5000ms);
        QVERIFY2(first, "the window shows no frame of the line");
        auto second = waitForShownFrame(*chip, first, 5000ms);
        QVERIFY2(second, "the window does not follow the line");
        udp.drain();
        QVERIFY2(ftdiemu::datagramsCarryFrames(udp, *chip, 7, 5), "the datagrams do not carry the frames");

        // Unplug mid-stream: the window stays connected, nothing blocks; the
        // display stops changing.
        chip->unplug();
        QTest::qWait(300);
        QCOMPARE(form_->Button2->text(), QStringLiteral("Disconnect"));
        const auto frozen = gridSlots();
        QTest::qWait(200);
        QCOMPARE(gridSlots(), frozen);

        // Disconnect works at once.
        const auto before = std::chrono::steady_clock::now();
        QCOMPARE(click(), QString());
        QVERIFY(std::chrono::steady_clock::now() - before < 900ms);  // no wait for a read time-out
        QCOMPARE(form_->Button2->text(), QStringLiteral("Connect"));

        // Re-plug, Connect: frames again, on the window and in the datagrams.
        chip->replug();
        QCOMPARE(click(), QString());
        QCOMPARE(form_->Button2->text(), QStringLiteral("Disconnect"));
        auto again = waitForShownFrame(*chip, std::nullopt, 5000ms);
        QVERIFY2(again, "no frame after re-plugging");
        auto next = waitForShownFrame(*chip, again, 5000ms);
        QVERIFY(next);
        udp.drain();
        QVERIFY2(ftdiemu::datagramsCarryFrames(udp, *chip, 7, 3), "no datagrams after re-plugging");

        QCOMPARE(click(), QString());  // Disconnect
        QVERIFY(chip->waitFor([&] { return chip->kernelDriverBound(); }, 2000ms));
        chip->stopLine();
    }

    // Unplugged while connected and plugged in again: the window shows live
    // frames and the datagrams carry them again without a click; while the
    // dongle is away the window stays connected and the datagrams go on
    // with the last levels.
    void replugWhileConnectedResumesWithoutAClick()
    {
        DatagramCapture udp;
        auto chip = testbed_->addChip();
        ftdiemu::DmxLine line;
        line.slots = kSlots;
        line.chipBuffer = 65536;
        chip->startLine(line);
        QCOMPARE(click(), QString());
        QCOMPARE(form_->Button2->text(), QStringLiteral("Disconnect"));
        auto first = waitForShownFrame(*chip, std::nullopt, 5000ms);
        QVERIFY2(first, "the window shows no frame of the line");

        chip->unplug();
        QTest::qWait(300);
        QCOMPARE(form_->Button2->text(), QStringLiteral("Disconnect"));
        const auto frozen = gridSlots();
        udp.drain();
        const auto meanwhile = udp.receive(1000ms, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
        QVERIFY2(meanwhile, "no datagrams while the dongle is away");
        QCOMPARE(std::vector<std::uint8_t>(meanwhile->bytes.begin() + 9, meanwhile->bytes.end()), frozen);

        chip->replug();  // and no click
        auto again = waitForShownFrame(*chip, std::nullopt, 5000ms);
        QVERIFY2(again, "no frame on the window after re-plugging");
        QVERIFY2(waitForShownFrame(*chip, again, 5000ms), "the window does not follow the line after re-plugging");
        QCOMPARE(form_->Button2->text(), QStringLiteral("Disconnect"));
        QCOMPARE(chip->latency(), std::uint8_t{1});
        QCOMPARE(chip->baudValue(), std::uint16_t{0x000C});
        QCOMPARE(chip->lineProperties(), std::uint16_t{0x1008});
        QVERIFY(chip->rts());
        udp.drain();
        QVERIFY2(ftdiemu::datagramsCarryFrames(udp, *chip, 7, 3), "no datagrams after re-plugging");

        QCOMPARE(click(), QString());  // Disconnect
        QVERIFY(chip->waitFor([&] { return chip->kernelDriverBound(); }, 2000ms));
        chip->stopLine();
    }

    void unopenableInterfaceSaysNoDeviceAndWhy()
    {
        auto chip = testbed_->addChip();
        chip->holdClaimElsewhere(true);
        QString message;
        std::string errors;
        {
            StderrCapture capture;
            message = click();
            errors = capture.text();
        }
        QCOMPARE(message, QStringLiteral("No device"));
        QCOMPARE(form_->Button2->text(), QStringLiteral("Connect"));
        QVERIFY2(errors.find("FT232R USB UART") != std::string::npos, errors.c_str());
        QVERIFY2(errors.find("busy") != std::string::npos, errors.c_str());
        chip->holdClaimElsewhere(false);
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TestFtdiWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ftdi_window.moc"
