// The --interface option at start: a name no network interface can have,
// or no name at all, stops the program with a message before any window
// opens; a well-formed name the machine does not have yet is waited for
// (a USB network adapter, a link brought up late at boot), and the
// datagrams go out of it once it comes. Run inside scripts/netns-run
// --no-broadcast-route --lan, where no link is named lan9 until the test
// makes one (a veth pair in this namespace, from 203.0.113.0/24).
#include <QProcess>
#include <QtTest>

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <netpacket/packet.h>
#include <signal.h>

#include <optional>

#include "private_network.h"
#include "udp_broadcast_socket.h"

namespace {

// The packets `name` has sent, or nullopt while there is no such link.
std::optional<std::uint64_t> packetsSentBy(const char* name)
{
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return std::nullopt;
    std::optional<std::uint64_t> sent;
    for (const ifaddrs* i = all; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET && i->ifa_data && qstrcmp(i->ifa_name, name) == 0)
            sent = static_cast<const rtnl_link_stats*>(i->ifa_data)->tx_packets;
    freeifaddrs(all);
    return sent;
}

bool run(const QStringList& ipArguments)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), ipArguments);
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

}  // namespace

class InterfaceOptionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }
    void cleanup() { run({"link", "del", "lan9"}); }

    // A name no network interface can have, or none: a clear message and
    // exit status 2, before any window.
    void commandLineRefusesMalformedNames_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no name") << QStringList{"--interface"};
        QTest::newRow("empty name") << QStringList{"--interface="};
        QTest::newRow("too long") << QStringList{"--interface", "lan9lan9lan9lan9"};
        QTest::newRow("slash") << QStringList{"--interface=lan/9"};
        QTest::newRow("space") << QStringList{"--simulate", "--interface", "lan 9"};
        QTest::newRow("tab") << QStringList{"--interface", "lan\t9"};
        QTest::newRow("control byte") << QStringList{"--interface", QStringLiteral("lan\x01") + "9"};
        QTest::newRow("dot dot") << QStringList{"--interface", ".."};
    }
    void commandLineRefusesMalformedNames()
    {
        QFETCH(QStringList, arguments);
        QProcess program;
        program.start(QStringLiteral(DMX2KVN_PROGRAM), arguments);
        QVERIFY(program.waitForStarted());
        if (!program.waitForFinished(10000)) {
            program.kill();
            program.waitForFinished();
            QFAIL("the program started instead of refusing the option");
        }
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        const QString message = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(message.startsWith("dmx2kvn: --interface"), qPrintable(message));
    }

    // A well-formed name that is no interface yet: headless mode keeps
    // running, says once that it waits for it, and when a link of that name
    // is made the datagrams go out of it and it says it sends again.
    void anInterfaceNotThereYetIsWaitedFor_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("separate") << QStringList{"--headless", "--simulate", "--interface", "lan9"};
        QTest::newRow("joined") << QStringList{"--headless", "--interface=lan9", "--simulate"};
    }
    void anInterfaceNotThereYetIsWaitedFor()
    {
        QFETCH(QStringList, arguments);
        QVERIFY(!packetsSentBy("lan9"));
        QProcess program;
        program.start(QStringLiteral(DMX2KVN_PROGRAM), arguments);
        QVERIFY(program.waitForStarted());
        QString said;
        const auto hear = [&] { said += QString::fromLocal8Bit(program.readAllStandardError()); };
        QTRY_VERIFY_WITH_TIMEOUT((hear(), said.contains("waiting for network interface lan9")), 10000);
        QVERIFY2(!program.waitForFinished(1500), qPrintable("the program ended: " + said));

        QVERIFY(run({"link", "add", "lan9", "type", "veth", "peer", "name", "lan9p"}));
        QVERIFY(run({"addr", "add", "203.0.113.9/24", "dev", "lan9"}));
        QVERIFY(run({"link", "set", "lan9p", "up"}));
        QVERIFY(run({"link", "set", "lan9", "up"}));
        QVERIFY(packetsSentBy("lan9"));
        const std::uint64_t before = *packetsSentBy("lan9");
        // About fifty datagrams a second once it is there.
        QTRY_VERIFY_WITH_TIMEOUT(packetsSentBy("lan9").value_or(0) >= before + 20, 10000);
        QTRY_VERIFY_WITH_TIMEOUT((hear(), said.contains("out of lan9 again")), 10000);
        QCOMPARE(said.count("waiting for network interface lan9"), 1);

        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }
};

QTEST_MAIN(InterfaceOptionTest)
#include "test_interface_option.moc"
