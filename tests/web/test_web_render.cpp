// What the web view makes of a request (the path, the method, the Host
// header: tables of hostile ones) and what it writes: the JSON state parses
// back to the snapshot whatever bytes an interface's name holds, and the
// metrics satisfy promtool with such names too.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "web_render.h"
#include "web_request.h"

namespace {

// Every counter gets a value of its own (3, 4, 5, 6, 77, 8), so a writer that mixes two of them up
// fails the tests below. What isn't set here keeps its default, and the tests lean on that too:
// the DMX signal and the send failures are expected to come out as 0.
WebSnapshot hostileSnapshot(const std::string& name)
{
    WebSnapshot s;
    // The levels run down from 255 to 0 twice: slot 0 holds 255, slot 255 holds 0 and slot 256
    // holds 255 again. Every byte value occurs, and a shift by one slot shows.
    for (std::size_t i = 0; i < s.levels.size(); ++i) s.levels[i] = static_cast<std::uint8_t>(255 - i % 256);
    // Too large for 32 bits, so a counter narrowed on its way out shows, yet below 2^53, so a JSON
    // number read back as a double is still exact.
    s.frames = 123456789012ull;
    s.framingErrors = 3;
    s.overruns = 4;
    s.framesDropped = 5;
    s.framesReplaced = 6;
    s.kvnSent = 77;
    s.sacnOn = true;
    s.sacnSent = 8;
    s.connected = s.interfacePresent = true;
    s.interfaceName = name;
    s.selection = "serial:\"A\\B\"\n";
    s.universe = 255;
    s.outputs = {name, "Art-Net 0:0:1 to 192.0.2.255:6454"};
    return s;
}

}  // namespace

// Qt Test runs each private slot as a test. A slot named like another plus _data only fills that
// test's table, and the test then runs once per row.
class WebRenderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void routes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("route");  // -1: none
        QTest::newRow("page") << "/" << int(WebRoute::Page);
        QTest::newRow("script") << "/app.js" << int(WebRoute::Script);
        QTest::newRow("style") << "/style.css" << int(WebRoute::Style);
        QTest::newRow("metrics") << "/metrics" << int(WebRoute::Metrics);
        QTest::newRow("status") << "/status.json" << int(WebRoute::Status);
        // Only the exact path matches: case, a trailing slash, dot segments, a percent escape or a
        // trailing newline each make it a different path with no route. The path doubles as the
        // row's name.
        for (const char* path : {"", "//", "/index.html", "/../metrics", "/metrics/", "/METRICS", "/status.json/..",
                                 "/./app.js", "metrics", "/app.js%00", "/style.css\n"})
            QTest::newRow(path) << path << -1;
    }
    void routes()
    {
        QFETCH(QString, path);
        QFETCH(int, route);
        const auto found = routeOf(path.toStdString());
        // The optional is flattened to an int so that one column can hold both a route and its
        // absence.
        QCOMPARE(found ? int(*found) : -1, route);
    }

    void methods()
    {
        QVERIFY(methodAllowed("GET"));
        QVERIFY(methodAllowed("HEAD"));
        // The match is exact: lower case and a trailing space are refused like any other method.
        // The method is also the failure message, since these cases are not table rows.
        for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT", "get", "GET ", ""})
            QVERIFY2(!methodAllowed(m), m);
    }

    void hosts_data()
    {
        QTest::addColumn<QString>("host");  // "(none)": no header
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("allowed");
        const auto row = [](const char* name, const char* host, const char* local, bool allowed) {
            QTest::newRow(name) << host << local << allowed;
        };
        row("loopback v4 with port", "127.0.0.1:8080", "127.0.0.1", true);
        row("loopback v4", "127.0.0.1", "127.0.0.1", true);
        row("localhost", "localhost:8080", "127.0.0.1", true);
        row("localhost in capitals", "LOCALHOST", "::1", true);
        row("loopback v6", "[::1]:8080", "::1", true);
        // The host is compared as an address, not as text: this longer spelling equals ::1.
        row("v6 written longer", "[0:0:0:0:0:0:0:1]", "::1", true);
        row("show network address", "192.0.2.10:8080", "192.0.2.10", true);
        // A dual-stack socket reports an IPv4 peer's local end as an IPv4-mapped IPv6 address,
        // which has to count as the plain IPv4 one.
        row("v4 through a dual-stack socket", "192.0.2.10", "::ffff:192.0.2.10", true);
        // The host must be the address this connection came in on; another address is refused even
        // if it belongs to the same machine.
        row("another address of ours", "192.0.2.11", "192.0.2.10", false);
        row("loopback asked on the show address", "127.0.0.1", "192.0.2.10", false);
        row("a name", "attacker.example", "127.0.0.1", false);
        row("a name with our port", "attacker.example:8080", "127.0.0.1", false);
        row("localhost as a prefix", "localhost.attacker.example", "127.0.0.1", false);
        row("localhost with a trailing dot", "localhost.", "127.0.0.1", false);
        row("an address as a subdomain", "127.0.0.1.attacker.example", "127.0.0.1", false);
        row("bad port", "127.0.0.1:80a", "127.0.0.1", false);
        row("empty port", "127.0.0.1:", "127.0.0.1", false);
        row("two ports", "127.0.0.1:80:80", "127.0.0.1", false);
        // 123456 is above 65535, the highest port.
        row("huge port", "127.0.0.1:123456", "127.0.0.1", false);
        row("v6 without brackets", "::1", "::1", false);
        row("unclosed bracket", "[::1", "::1", false);
        row("v4 in brackets", "[127.0.0.1]", "127.0.0.1", false);
        row("junk after the bracket", "[::1]x", "::1", false);
        // Read as octal, 0177 is 127, and the next row's 2130706433 is 127 * 2^24 + 1, so a
        // lenient parser would take both for 127.0.0.1. Only the dotted decimal form is accepted.
        row("octal-looking v4", "0177.0.0.1", "127.0.0.1", false);
        row("decimal v4", "2130706433", "127.0.0.1", false);
        row("empty", "", "127.0.0.1", false);
        row("no header", "(none)", "127.0.0.1", false);
        row("unknown local address", "127.0.0.1", "", false);
        row("user info", "user@127.0.0.1", "127.0.0.1", false);
    }
    void hosts()
    {
        QFETCH(QString, host);
        QFETCH(QString, local);
        QFETCH(bool, allowed);
        // Kept in a named variable because the view below points into it and must stay valid until
        // hostAllowed returns.
        const std::string header = host.toStdString();
        // A missing header and an empty one are different inputs: "(none)" becomes nullopt, while
        // "" stays a present but empty value.
        const std::optional<std::string_view> given =
            host == "(none)" ? std::nullopt : std::optional<std::string_view>(header);
        QCOMPARE(hostAllowed(given, local.toStdString()), allowed);
    }

    // Whatever bytes a name holds, the JSON parses and gives them back
    // (bytes that are not UTF-8 as U+FFFD).
    void jsonStrings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray("DMX512 virtual interface") << "DMX512 virtual interface";
        QTest::newRow("quotes and backslash") << QByteArray("a\"b\\c") << "a\"b\\c";
        QTest::newRow("control bytes") << QByteArray("a\nb\x01\x1f\x7f", 6) << QString("a\nb\x01\x1f\x7f");
        // The length is given because the constructor would otherwise stop at the NUL; the
        // expected string is joined from single characters for the same reason.
        QTest::newRow("NUL") << QByteArray("a\0b", 3) << QString(QChar(u'a')) + QChar(0) + QChar(u'b');
        QTest::newRow("UTF-8 kept") << QByteArray("Bühne ✓ 🎭") << QString::fromUtf8("Bühne ✓ 🎭");
        QTest::newRow("lone continuation") << QByteArray("a\x80z") << QString::fromUtf8("a\xef\xbf\xbdz");
        // From here the count matters as well: each invalid byte becomes one U+FFFD (ef bf bd in
        // UTF-8), so two bytes give two, the three of the surrogate give three, and the two left
        // of a cut sequence give two.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QString::fromUtf8("\xef\xbf\xbd\xef\xbf\xbd");
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QString::fromUtf8("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
        QTest::newRow("cut sequence") << QByteArray("x\xe2\x9c") << QString::fromUtf8("x\xef\xbf\xbd\xef\xbf\xbd");
        QTest::newRow("script tag") << QByteArray("</script><b>") << "</script><b>";
    }
    void jsonStrings()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        // jsonString has to supply the quotes itself, as only the array brackets are added here.
        // The view carries the size, so bytes after a NUL are still passed on.
        const std::string json = "[" + jsonString(std::string_view(bytes.constData(), std::size_t(bytes.size()))) + "]";
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, json.c_str());
        QCOMPARE(doc.array().at(0).toString(), expected);
    }

    void statusParsesBack()
    {
        const WebSnapshot s = hostileSnapshot("name \"with\" \\ and\nnewline \xff");
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(statusJson(s, {true, 44.04, 50}))).object();
        // A document that fails to parse yields an empty object, so this catches broken JSON
        // before the fields are read.
        QVERIFY(!o.isEmpty());
        const QJsonArray levels = o["levels"].toArray();
        QCOMPARE(levels.size(), 512);
        for (int i = 0; i < 512; ++i) QCOMPARE(levels[i].toInt(), int(s.levels[std::size_t(i)]));
        // Read as a double because the value doesn't fit an int.
        QCOMPARE(o["frames"].toDouble(), 123456789012.0);
        QCOMPARE(o["lineErrors"].toObject()["framing"].toInt(), 3);
        QCOMPARE(o["lineErrors"].toObject()["overrun"].toInt(), 4);
        QCOMPARE(o["framesDropped"].toObject()["badLine"].toInt(), 5);
        QCOMPARE(o["framesDropped"].toObject()["replaced"].toInt(), 6);
        QCOMPARE(o["datagramsSent"].toObject()["sacn"].toInt(), 8);
        // An output that is not on has no key at all, rather than a zero. The Art-Net text in
        // outputs doesn't change that.
        QVERIFY(!o["datagramsSent"].toObject().contains("artnet"));
        // The rate went in as 44.04 and is rounded when written; unrounded it would fail this
        // comparison.
        QCOMPARE(o["framesPerSecond"].toDouble(), 44.0);
        QCOMPARE(o["universe"].toInt(), 255);
        QCOMPARE(o["outputs"].toArray().size(), 2);
        QCOMPARE(o["selection"].toString(), QString("serial:\"A\\B\"\n"));
        const QJsonObject unknown =
            QJsonDocument::fromJson(QByteArray::fromStdString(statusJson(WebSnapshot{}, {}))).object();
        // A rate that isn't known is written as an explicit null. A missing key would read as
        // undefined, for which isNull() is false.
        QVERIFY(unknown["framesPerSecond"].isNull());
        QCOMPARE(unknown["connected"].toBool(), false);
    }

    // promtool's lint finds nothing to say, whatever the names hold.
    void metricsPassPromtool()
    {
        // The second name holds what could break out of a quoted label (quote, backslash, newline,
        // braces, comma, equals sign) and a byte that is not UTF-8.
        for (const std::string& name : {std::string("DMX512 virtual interface"), std::string("a\"b\\c\nd\x01\xff}{,=")}) {
            const std::string text = metricsText(hostileSnapshot(name));
            QProcess promtool;
            promtool.start("promtool", {"check", "metrics"});
            QVERIFY2(promtool.waitForStarted(), "promtool is missing: run scripts/deps.sh");
            promtool.write(QByteArray::fromStdString(text));
            // promtool reads its standard input to the end, so without this it would keep waiting
            // until the time-out below.
            promtool.closeWriteChannel();
            QVERIFY(promtool.waitForFinished(30000));
            const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
            // Lint remarks count as failures too: the exit code must be 0 and both output streams
            // empty.
            QVERIFY2(promtool.exitCode() == 0 && said.trimmed().isEmpty(), (said + "\n" + text.c_str()).constData());
            // Each sample ends in its newline, so the whole value must match: "3\n" is not found
            // in a line ending in 30. The frame count must also appear in full digits, not in
            // exponent form.
            for (const char* wanted :
                 {"dmx2kvn_frames_total 123456789012\n", "dmx2kvn_frames_dropped_total{reason=\"replaced\"} 6\n",
                  "dmx2kvn_line_errors_total{kind=\"framing\"} 3\n", "dmx2kvn_datagrams_sent_total{output=\"kvn\"} 77\n",
                  "dmx2kvn_datagrams_sent_total{output=\"sacn\"} 8\n", "dmx2kvn_send_failures_total{output=\"kvn\"} 0\n",
                  "dmx2kvn_interface_present 1\n", "dmx2kvn_dmx_signal 0\n"})
                QVERIFY2(text.find(wanted) != std::string::npos, wanted);
        }
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(WebRenderTest)
#include "test_web_render.moc"
