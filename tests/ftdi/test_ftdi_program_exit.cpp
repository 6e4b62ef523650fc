// How the program's run (runProgram, what main runs) ends: asked from a
// terminal (SIGINT, SIGTERM, SIGHUP) while connected to the emulated FT232R,
// it closes the window the orderly way, releases the interface to the kernel
// driver and returns 0; an exception that escapes is shown and returns 1.
//
// Runs under umockdev-wrapper inside scripts/netns-run (see tests/ftdi.cmake).
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "form.h"
#include "d2xx.h"
#include "emulated_ftdi.h"
#include "ftdi_backend.h"
#include "program_run.h"
#include "window_fixture.h"

using namespace std::chrono_literals;

class TestFtdiProgramExit : public QObject {
    Q_OBJECT

    std::unique_ptr<ftdiemu::Testbed> testbed_;

    static bool logged(const ftdiemu::EmulatedFtdi& chip, const char* entry)
    {
        const auto log = chip.ioctlLog();
        return std::find(log.begin(), log.end(), entry) != log.end();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(ftdiemu::underUmockdevWrapper(), "run this test under umockdev-wrapper");
        QVERIFY2(qgetenv("DMX2KVN_NETNS") == "1", "this test broadcasts: run it inside scripts/netns-run");
        testbed_ = std::make_unique<ftdiemu::Testbed>();
    }

    void cleanupTestCase() { d2xx::unregisterAllBackends(); }

    void terminalSignalClosesTheInterfaceAndExitsZero_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT (Ctrl+C)") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGHUP (terminal gone)") << SIGHUP;
    }

    void terminalSignalClosesTheInterfaceAndExitsZero()
    {
        QFETCH(int, signal);
        auto chip = testbed_->addChip();
        ftdiemu::DmxLine line;
        line.chipBuffer = 65536;  // a starved test host must not overrun the chip
        chip->startLine(line);

        // Inside the program's event loop: Connect, wait for frames on the
        // window, then the signal.
        struct sigaction before = {};
        ::sigaction(signal, nullptr, &before);

        QString connectMessage = QStringLiteral("(Connect not clicked)");
        bool framesShown = false;
        bool claimedBeforeSignal = false;
        bool stillRunningAfterSignal = false;
        QTimer::singleShot(0, [&] {
            connectMessage = clickAnsweringMessages(Form1->Button2).text;
            framesShown = QTest::qWaitFor([] { return Form1 && Form1->Edit3->text() == QStringLiteral("513"); }, 5000);
            claimedBeforeSignal = chip->claimed();
            ::kill(::getpid(), signal);
            stillRunningAfterSignal = true;
        });
        const int status = runProgram([] {
            d2xx::unregisterAllBackends();
            d2xx::registerFtdiBackend();
        });
        chip->stopLine();

        QVERIFY(stillRunningAfterSignal);
        QCOMPARE(connectMessage, QString());
        QVERIFY2(framesShown, "no frame reached the window before the signal");
        QVERIFY(claimedBeforeSignal);
        QCOMPARE(status, 0);
        QCOMPARE(Form1, nullptr);
        QVERIFY2(logged(*chip, "RELEASE 0"), "the interface was not released");
        QVERIFY2(chip->waitFor([&] { return chip->kernelDriverBound(); }, 2000ms),
                 "the kernel serial driver was not given the interface back");
        QVERIFY(!chip->claimed());

        // The run put back the handler it found (here the test library's): a
        // later signal is not written to a pipe that no longer exists.
        struct sigaction after = {};
        ::sigaction(signal, nullptr, &after);
        QVERIFY(after.sa_handler == before.sa_handler);
        QCOMPARE(after.sa_flags, before.sa_flags);
    }

    void escapedExceptionIsShownAndExitsNonZero()
    {
        MessageSeen seen;
        QTimer answer;
        answer.setInterval(10);
        connect(&answer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen = {box->text(), box->windowTitle(), box->icon(), box->standardButtons(), box->detailedText()};
                box->button(QMessageBox::Ok)->click();
            }
        });
        answer.start();
        const int status = runProgram([] { throw std::runtime_error("no interface layer"); });
        answer.stop();

        QCOMPARE(seen.text, QStringLiteral("no interface layer"));
        QCOMPARE(seen.caption, QStringLiteral("ORBILUX Test App"));
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(status, 1);
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TestFtdiProgramExit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ftdi_program_exit.moc"
