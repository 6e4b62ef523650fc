// Our sACN and Art-Net as Wireshark's dissectors read them: headless mode on
// its virtual line (--simulate), both outputs on lo, captured by tshark
// inside the private namespace while a poll is answered and the program is
// stopped with SIGTERM. Every packet decodes without a malformed-packet or
// warning mark, and shows our universe, an unbroken sequence and levels of
// the virtual line's frames; the sACN stream ends with three
// stream-terminated packets; the ArtPollReply names our port-address.
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

#include "datagram_capture.h"
#include "private_network.h"
#include "virtual_dmx.h"

namespace {

constexpr int kGenerousMs = 20000;
// Wireshark's expert severities: warning and above.
constexpr const char* kFlagged = "_ws.malformed || _ws.expert.severity >= 0x00600000";

QStringList tsharkReading(const QString& capture)
{
    return {"-r", capture, "--enable-heuristic", "acn", "-o", "acn.dmx_enable:TRUE"};
}

// tshark -r with a display filter and fields: one line of tab-separated
// fields per packet.
QStringList decoded(const QString& capture, const QString& filter, const QStringList& fields)
{
    QStringList arguments = tsharkReading(capture) + QStringList{"-Y", filter, "-T", "fields"};
    for (const QString& f : fields) arguments << "-e" << f;
    QProcess tshark;
    tshark.start("tshark", arguments);
    if (!tshark.waitForFinished(kGenerousMs) || tshark.exitCode() != 0) {
        qWarning() << "tshark failed:" << tshark.readAllStandardError();
        return {"tshark failed"};
    }
    return QString::fromUtf8(tshark.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Levels of one of the virtual line's frames: slot i = (i + k) mod 256.
bool isLineFrame(const std::vector<int>& levels)
{
    if (levels.size() != 512) return false;
    std::vector<std::uint8_t> bytes;
    for (const int level : levels) {
        if (level < 0 || level > 255) return false;
        bytes.push_back(static_cast<std::uint8_t>(level));
    }
    return d2xx::VirtualDmxInterface::patternFrame(bytes).has_value();
}

// sACN's data as the dissector lays it out: a heading row, then rows
// "001-020: 02 03 ... | ..." (hex), comma-separated.
std::vector<int> sacnLevels(const QString& text)
{
    std::vector<int> levels;
    const QStringList rows = text.split(',');
    for (int r = 1; r < rows.size(); ++r) {
        const QString values = rows[r].section(':', 1);
        for (const QString& v : values.split(QRegularExpression("[\\s|]+"), Qt::SkipEmptyParts))
            levels.push_back(v.toInt(nullptr, 16));
    }
    return levels;
}

std::vector<int> hexLevels(const QString& text)
{
    std::vector<int> levels;
    for (int i = 0; i + 1 < text.size(); i += 2) levels.push_back(text.mid(i, 2).toInt(nullptr, 16));
    return levels;
}

bool waitForText(QProcess& p, QString& soFar, const QString& text, bool fromStderr = true)
{
    return QTest::qWaitFor([&] {
        p.waitForReadyRead(50);
        soFar += QString::fromLocal8Bit(fromStderr ? p.readAllStandardError() : p.readAllStandardOutput());
        return soFar.contains(text) || p.state() == QProcess::NotRunning;
    }, kGenerousMs) && soFar.contains(text);
}

}  // namespace

class OutputsTsharkTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    void dissectorsReadEveryPacketCleanly()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString capture = folder.filePath("outputs.pcapng");

        QProcess tshark;
        tshark.start("tshark", {"-i", "lo", "-w", capture, "-f", "udp port 5568 or udp port 6454"});
        QString tsharkSaid;
        QVERIFY2(waitForText(tshark, tsharkSaid, "Capturing on"), qPrintable("tshark did not start: " + tsharkSaid));

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_STATE_HOME", folder.filePath("state"));
        program.setProcessEnvironment(environment);
        program.start(DMX2KVN_HEADLESS, {"--headless", "--simulate", "--sacn", "7", "--artnet", "1:2:3", "--interface",
                                         "lo", "--source-name", "tshark test", "--status-interval", "0"});
        QString programSaid;
        QVERIFY2(waitForText(program, programSaid, "DMX signal"), qPrintable(programSaid));

        DatagramCapture poller(6454, "127.0.0.1");
        const std::vector<std::uint8_t> poll{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0x00, 0x0e, 0x00, 0x00};
        poller.sendTo(poll, "255.255.255.255", 6454);
        QVERIFY(poller.receive(std::chrono::milliseconds(kGenerousMs)));
        QTest::qWait(1500);  // 300 frames and more, so Art-Net's sequence wraps

        QVERIFY(::kill(static_cast<pid_t>(program.processId()), SIGTERM) == 0);
        QVERIFY(program.waitForFinished(kGenerousMs));
        QCOMPARE(program.exitCode(), 0);
        QTest::qWait(300);
        QVERIFY(::kill(static_cast<pid_t>(tshark.processId()), SIGINT) == 0);
        QVERIFY(tshark.waitForFinished(kGenerousMs));

        QCOMPARE(decoded(capture, kFlagged, {"frame.number", "_ws.col.Info"}), QStringList());

        const QStringList sacn = decoded(capture, "acn && ip.dst != 239.255.250.214", {"acn.dmx.universe", "acn.dmx.seq_number", "acn.dmx.option_s",
                                                          "acn.dmx.source_name", "acn.dmx.start_code", "acn.dmx.data"});
        QVERIFY2(sacn.size() > 60, qPrintable(sacn.join('\n').left(400)));
        int sequence = -1;
        for (int i = 0; i < sacn.size(); ++i) {
            const QStringList f = sacn[i].split('\t');
            QCOMPARE(f.size(), 6);
            QCOMPARE(f[0], QString("7"));
            if (sequence >= 0) QCOMPARE(f[1].toInt(), (sequence + 1) % 256);
            sequence = f[1].toInt();
            QCOMPARE(f[2], QString(i >= sacn.size() - 3 ? "1" : "0"));  // the last three end the stream
            QCOMPARE(f[3], QString("tshark test"));
            QVERIFY2(isLineFrame(sacnLevels(f[5])), qPrintable(f[5].left(200)));
        }

        // The universe discovery packet, at the stream's start, from the data
        // packets' CID. Debian's tshark (4.0) has no dissector for E1.31's
        // extended root layer and shows it as data; a later one reads the
        // CID itself. Either way tshark reads the packet whole from the
        // capture, to the discovery group, listing universe 7.
        const QStringList cids = decoded(capture, "acn && ip.dst != 239.255.250.214", {"acn.cid"});
        QVERIFY(!cids.isEmpty());
        const QString cid = QString(cids.first()).remove('-');
        const QStringList discovery =
            decoded(capture, "ip.dst == 239.255.250.214 && udp.dstport == 5568", {"udp.length", "acn.cid", "data.data"});
        QVERIFY2(discovery.size() == 1, qPrintable(discovery.join('\n')));  // 1.5 s of stream: the first only
        const QStringList f = discovery.first().split('\t');
        QCOMPARE(f.size(), 3);
        QCOMPARE(f[0], QString::number(8 + 122));
        if (!f[1].isEmpty()) {
            QCOMPARE(QString(f[1]).remove('-'), cid);
        } else {
            const QString payload = QString(f[2]).remove(':');
            QCOMPARE(payload.size(), 2 * 122);
            QCOMPARE(payload.mid(2 * 4, 2 * 12), QString("4153432d45312e3137000000"));
            QCOMPARE(payload.mid(2 * 18, 2 * 4), QString("00000008"));  // E1.31 extended
            QCOMPARE(payload.mid(2 * 22, 2 * 16), cid);
            QCOMPARE(payload.mid(2 * 40, 2 * 4), QString("00000002"));  // universe discovery
            QCOMPARE(QByteArray::fromHex(payload.mid(2 * 44, 2 * 11).toLatin1()), QByteArray("tshark test"));
            QCOMPARE(payload.mid(2 * 114, 2 * 8), QString("0000000100000007"));  // the list, page 0 of 0: 7
        }

        const QStringList artDmx = decoded(capture, "artnet.output",
                                           {"artnet.output.universe", "artnet.output.sequence", "dmx_chan.data_filter"});
        QVERIFY(artDmx.size() > 60);
        sequence = -1;
        for (const QString& line : artDmx) {
            const QStringList f = line.split('\t');
            QCOMPARE(f.size(), 3);
            QCOMPARE(f[0], QString("291"));  // 1:2:3
            if (sequence >= 0) QCOMPARE(f[1].toInt(), sequence == 255 ? 1 : sequence + 1);
            sequence = f[1].toInt();
            QVERIFY2(isLineFrame(hexLevels(f[2])), qPrintable(f[2].left(200)));
        }

        const QStringList replies = decoded(capture, "artnet.poll_reply",
                                            {"artnet.poll_reply.short_name", "artnet.poll_reply.long_name",
                                             "artnet.poll_reply.num_ports", "artnet.poll_reply.swin_1_universe",
                                             "artnet.poll_reply.ip_address"});
        QCOMPARE(replies, QStringList{"dmx2kvn\ttshark test\t1\t291\t127.0.0.1"});
    }
};

QTEST_GUILESS_MAIN(OutputsTsharkTest)
#include "test_outputs_tshark.moc"
