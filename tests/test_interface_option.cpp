// The --interface option at start: a name the machine does not have, or no
// name at all, stops the program with a message before any window opens.
// Run inside scripts/netns-run, where only lo exists.
#include <QProcess>
#include <QtTest>

#include "udp_broadcast_socket.h"

class InterfaceOptionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // No --interface is accepted that the machine does not have, nor one
    // without a name: a clear message and exit status 2, before any window.
    void commandLineRefusesUnknownInterface_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown, separate") << QStringList{"--interface", "lan9"};
        QTest::newRow("unknown, joined") << QStringList{"--interface=lan9"};
        QTest::newRow("unknown after a good option") << QStringList{"--simulate", "--interface", "lan9"};
        QTest::newRow("no name") << QStringList{"--interface"};
        QTest::newRow("empty name") << QStringList{"--interface="};
    }
    void commandLineRefusesUnknownInterface()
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
        UdpBroadcastSocket socket;
        QVERIFY(!socket.sendOnlyThrough("lan9"));
    }
};

QTEST_MAIN(InterfaceOptionTest)
#include "test_interface_option.moc"
