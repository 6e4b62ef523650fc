// The window program with the lighting-network outputs on: Connect sends
// every frame as sACN beside the KVN datagram, Disconnect ends the sACN
// stream (three stream-terminated packets) and sending stops; the window's
// own texts are those it has without the outputs. Inside the private
// namespace, on lo.
#include <QtTest>

#include <net/if.h>

#include <algorithm>

#include "datagram_capture.h"
#include "sacn_packet.h"
#include "standard_outputs.h"
#include "window_fixture.h"

class OutputsWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    void connectSendsSacnAndDisconnectEndsTheStream()
    {
        StandardOutputChoice choice;
        choice.sacnUniverse = 3;
        choice.sourceName = "window";
        choice.interfaceName = "lo";
        BridgeOptions options;
        options.outputs = choice;
        DatagramCapture sacnCapture(sacn::kPort);
        sacnCapture.joinGroup("239.255.0.3", ::if_nametoindex("lo"));
        DatagramCapture kvn;

        WindowFixture f(realTimeLine(512), options);
        QCOMPARE(f.connectWithUniverse("5"), QString());
        QCOMPARE(f.form->Button2->text(), QString("Disconnect"));
        const auto first = nextDatagram(sacnCapture);
        QVERIFY(first);
        QCOMPARE(first->bytes.size(), sacn::kPacketSize);
        QCOMPARE(int(first->bytes[114]), 3);
        QVERIFY(nextDatagram(kvn));  // the KVN datagram as ever

        QCOMPARE(f.click(), QString());
        QCOMPARE(f.form->Button2->text(), QString("Connect"));
        // Whatever was on its way, then exactly three that end the stream.
        std::vector<bool> terminated;
        while (auto d = nextDatagram(sacnCapture, std::chrono::milliseconds(1500)))
            terminated.push_back((d->bytes[112] & 0x40) != 0);
        QVERIFY(terminated.size() >= 3);
        QCOMPARE(std::count(terminated.begin(), terminated.end(), true), 3);
        QVERIFY(terminated.back() && terminated[terminated.size() - 3]);
        f.close();
    }
};

QTEST_MAIN(OutputsWindowTest)
#include "test_outputs_window.moc"
