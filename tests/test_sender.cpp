// The broadcast sender seen from the network: real datagrams captured on
// 0.0.0.0:3333 inside the private namespace, with the real window and a
// virtual DMX interface behind it.
#include <QtTest>

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "kvn_send_thread.h"
#include "dmx_receiver.h"
#include "window_fixture.h"
#include "string_grid.h"


namespace {

// The descriptor of this process's socket with SO_BROADCAST on (the
// sender's; the listener has it off), or -1.
int broadcastingSocket()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int on = 0;
        socklen_t size = sizeof on;
        if (::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &size) == 0 && on) return fd;
    }
    return -1;
}

std::vector<std::uint8_t> expectedHeader(std::uint8_t universe)
{
    return {'K', 'V', 'D', 'A', universe, 0x00, 0x01, 0x02, 0x00};
}

// Which pattern frame (mod 256) the slots of a datagram are, if they are
// exactly one: frame k has slot i = (i + k) mod 256.
std::optional<int> patternFrame(const std::vector<std::uint8_t>& datagram)
{
    const int k = (datagram[9] + 255) % 256;
    for (int slot = 1; slot <= 512; ++slot)
        if (datagram[static_cast<std::size_t>(8 + slot)] != d2xx::VirtualDmxInterface::patternSlot(slot, k))
            return std::nullopt;
    return k;
}

bool allZero(const std::vector<std::uint8_t>& datagram)
{
    return std::all_of(datagram.begin() + 9, datagram.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

class SenderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    // Before any frame: zero slots, every datagram through the one socket
    // the sender keeps (one source port).
    void noFrameYetSendsZeroSlotsFromOneSocket()
    {
        DatagramCapture capture;
        WindowFixture rig(steppedLine());
        rig.connectWithUniverse(QStringLiteral("0"));

        std::vector<std::uint8_t> expected = expectedHeader(0);
        expected.resize(521, 0);
        std::set<std::uint16_t> ports;
        for (int i = 0; i < 10; ++i) {
            const auto d = nextDatagram(capture);
            QVERIFY(d);
            QCOMPARE(d->bytes, expected);
            QCOMPARE(d->sourceAddress, std::string("127.0.0.1"));
            ports.insert(d->sourcePort);
        }
        QCOMPARE(ports.size(), std::size_t{1});
    }

    // The kept socket dies under the sender (shut down, as a socket whose
    // interface went away for good): that send fails, the socket is made
    // again, and datagrams go on.
    void socketKilledUnderTheSenderIsMadeAgain()
    {
        DatagramCapture capture;
        WindowFixture rig(steppedLine());
        rig.connectWithUniverse(QStringLiteral("3"));
        auto d = nextDatagram(capture);
        QVERIFY(d);
        const int fd = broadcastingSocket();
        QVERIFY2(fd >= 0, "the sender keeps no broadcasting socket open");

        for (int kill = 0; kill < 2; ++kill) {
            ::shutdown(fd, SHUT_RDWR);  // fails with ENOTCONN on a datagram socket, and shuts it all the same
            QTest::qWait(100);
            capture.drain();
            d = nextDatagram(capture);
            QVERIFY2(d, "sending did not resume after the socket was killed");
            QCOMPARE(d->bytes[4], std::uint8_t{3});
            QVERIFY(!rig.form->sender->Finished());
            QTRY_VERIFY(broadcastingSocket() >= 0);
        }
    }

    void universeByte_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("byte");
        QTest::newRow("above 255 wraps") << "300" << 44;
        QTest::newRow("negative") << "-1" << 255;
        QTest::newRow("hexadecimal") << "$1F" << 31;
        QTest::newRow("leading space") << " 7" << 7;
    }
    void universeByte()
    {
        QFETCH(QString, text);
        QFETCH(int, byte);
        DatagramCapture capture;
        WindowFixture rig(steppedLine());
        rig.connectWithUniverse(text);
        const auto d = nextDatagram(capture);
        QVERIFY(d);
        QCOMPARE(d->bytes.size(), std::size_t{521});
        const std::vector<std::uint8_t> header(d->bytes.begin(), d->bytes.begin() + 9);
        QCOMPARE(header, expectedHeader(static_cast<std::uint8_t>(byte)));
    }

    void textThatIsNoNumberSendsNothingWhileTheGridGoesOn()
    {
        DatagramCapture capture;
        WindowFixture rig(steppedLine());
        rig.connectWithUniverse(QStringLiteral("abc"));
        QTRY_VERIFY(rig.form->sender->Finished());

        rig.line->sendPatternFrame(5);
        QTRY_COMPARE(rig.form->StringGrid->Cells(1, 1), QStringLiteral("6"));
        rig.line->sendPatternFrame(6);
        QTRY_COMPARE(rig.form->StringGrid->Cells(1, 1), QStringLiteral("7"));
        QCOMPARE(rig.form->Button2->text(), QStringLiteral("Disconnect"));
        QCOMPARE(capture.drain(), std::size_t{0});
    }

    void universeTypedWhileConnectedWaitsForTheNextConnect()
    {
        DatagramCapture capture;
        WindowFixture rig(steppedLine());
        rig.connectWithUniverse(QStringLiteral("5"));
        auto d = nextDatagram(capture);
        QVERIFY(d);
        QCOMPARE(d->bytes[4], std::uint8_t{5});

        rig.form->Edit2->setText(QStringLiteral("9"));
        capture.drain();
        for (int i = 0; i < 5; ++i) {
            d = nextDatagram(capture);
            QVERIFY(d);
            QCOMPARE(d->bytes[4], std::uint8_t{5});
        }

        rig.click();  // Disconnect
        const auto oldSender = rig.form->sender;
        QTRY_VERIFY(oldSender->Finished());
        capture.drain();
        rig.click();  // Connect
        QVERIFY(rig.form->sender != oldSender);
        d = nextDatagram(capture);
        QVERIFY(d);
        QCOMPARE(d->bytes[4], std::uint8_t{9});
    }

    // Frames arrive at about 44 a second while datagrams leave every 20 ms,
    // independently: every datagram must still carry one whole frame.
    void patternArrivesWholeInEveryDatagram()
    {
        DatagramCapture capture;
        WindowFixture rig(realTimeLine());
        rig.connectWithUniverse(QStringLiteral("1"));

        std::set<int> frames;
        for (int i = 0; i < 150; ++i) {
            const auto d = nextDatagram(capture);
            QVERIFY(d);
            QCOMPARE(d->bytes.size(), std::size_t{521});
            QCOMPARE(d->bytes[4], std::uint8_t{1});
            if (frames.empty() && allZero(d->bytes)) continue;  // before the first frame
            const auto k = patternFrame(d->bytes);
            QVERIFY2(k, qPrintable(QStringLiteral("datagram %1 is not one whole frame").arg(i)));
            frames.insert(*k);
        }
        QVERIFY2(frames.size() > 10, "the datagrams should follow the frames as they arrive");
    }
};

QTEST_MAIN(SenderTest)
#include "test_sender.moc"
