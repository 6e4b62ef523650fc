// A network that is not there yet: started under
// scripts/netns-run --no-broadcast-route, so the broadcast route is missing
// until the test adds it. Sending must fail cleanly, keep going, and resume
// by itself once the route is there.
#include <QProcess>
#include <QtTest>

#include "kvn_send_thread.h"
#include "window_fixture.h"
#include "udp_broadcast_socket.h"


class SenderRouteTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    // Without a route the send fails and the socket is released all the same,
    // its settings reset, so nothing can linger into the next datagram.
    void socketFailsCleanlyWithoutRoute()
    {
        UdpBroadcastSocket socket;
        socket.setProto("udp");
        socket.setAddr("255.255.255.255");
        socket.setPort("3333");
        QVERIFY(socket.Connect());
        QVERIFY(socket.isOpen());
        const char datagram[521] = {};
        QVERIFY(!socket.Send(datagram, sizeof datagram));
        QCOMPARE(socket.lastError(), ENETUNREACH);
        QVERIFY(!socket.isOpen());
        QVERIFY(!socket.Connect());  // protocol, address and port need setting again
        QVERIFY(!socket.isOpen());
    }

    void sendingResumesWhenTheRouteAppears()
    {
        DatagramCapture capture;
        WindowFixture rig(steppedLine());
        rig.connectWithUniverse(QStringLiteral("3"));
        QTest::qWait(300);  // many passes, each failing for want of a route
        QCOMPARE(capture.drain(), std::size_t{0});
        QVERIFY(!rig.form->sender->Finished());

        const int added = QProcess::execute(
            QStringLiteral("ip"), {"route", "add", "broadcast", "255.255.255.255", "dev", "lo", "table", "local",
                                   "src", "127.0.0.1"});
        QCOMPARE(added, 0);
        const auto d = nextDatagram(capture);
        QVERIFY2(d, "no datagram after the route was added");
        QCOMPARE(d->bytes.size(), std::size_t{521});
        QCOMPARE(d->bytes[4], std::uint8_t{3});
        QCOMPARE(rig.form->Button2->text(), QStringLiteral("Disconnect"));
    }
};

QTEST_MAIN(SenderRouteTest)
#include "test_sender_route.moc"
