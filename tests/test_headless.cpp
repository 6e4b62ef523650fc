// The real program in headless mode, against its virtual interface
// (--simulate), started with no display at all: the datagrams it sends, its
// status lines, how it ends, how it waits for an interface, and the command
// lines it refuses. Runs inside scripts/netns-run; the program inherits the
// private namespace.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

#include <set>

#include "datagram_capture.h"
#include "private_network.h"
#include "virtual_dmx.h"

using d2xx::VirtualDmxInterface;

namespace {

constexpr int kGenerousMs = 10000;

const QRegularExpression kStatusLine(QStringLiteral(
    "^dmx2kvn: last 1 s: \\d+ frames? read \\(\\d+\\.\\d/s\\), the last 513 bytes with start code 0; \\d+ "
    "datagrams? sent \\(\\d+\\.\\d/s\\); on the line: \\d+ breaks?, \\d+ framing errors?, \\d+ byte loss(es)?, "
    "\\d+ frames? dropped, \\d+ frames? replaced by a newer one, \\d+ other start codes?$"));
// The line said when frames begin to come.
const QRegularExpression kSignal(QStringLiteral("^dmx2kvn: DMX signal: "));

// The program with no X server, no Wayland and no Qt platform named: it
// must not need any.
void startWithoutDisplay(QProcess& program, const QStringList& arguments,
                         const QString& path = QStringLiteral(DMX2KVN_PROGRAM))
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    program.setProcessEnvironment(environment);
    program.start(path, arguments);
}

// Waits (generously) until the program has written `count` lines matching
// `pattern` on stderr; returns every stderr line so far.
QStringList waitForLines(QProcess& program, QString& stderrSoFar, const QRegularExpression& pattern, int count)
{
    QStringList lines;
    (void)QTest::qWaitFor([&] {
        program.waitForReadyRead(50);
        stderrSoFar += QString::fromLocal8Bit(program.readAllStandardError());
        lines = stderrSoFar.split('\n', Qt::SkipEmptyParts);
        return lines.filter(pattern).size() >= count || program.state() == QProcess::NotRunning;
    }, kGenerousMs);
    return lines;
}

void endWith(QProcess& program, int signal)
{
    // Never kill(0, ...): that would signal this test's whole process group.
    const auto pid = static_cast<pid_t>(program.processId());
    QVERIFY2(pid > 0 && program.state() == QProcess::Running, "the program is not running");
    QVERIFY(::kill(pid, signal) == 0);
    if (!program.waitForFinished(kGenerousMs)) {
        program.kill();
        program.waitForFinished();
        QFAIL("the program did not end on the signal");
    }
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

// The frame of the virtual line's pattern whose slots a datagram carries:
// slot i = (i + k) mod 256 for every slot, or -1 when the slots are not one
// frame's; -2 when they are all zero (nothing received yet).
int patternFrame(const std::vector<std::uint8_t>& datagram)
{
    const std::span<const std::uint8_t> slots(datagram.data() + 9, 512);
    if (std::all_of(slots.begin(), slots.end(), [](std::uint8_t s) { return s == 0; })) return -2;
    const auto k = VirtualDmxInterface::patternFrame(slots);
    return k ? *k : -1;
}

}  // namespace

class HeadlessTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    // Every datagram is the KVN datagram with the universe given, carrying
    // one whole frame of the line; new frames keep coming; a universe beyond
    // 255 is warned about once and said as it is sent; with an interval of
    // a second, a summary a second with every field.
    void broadcastsWholeFramesWithTheUniverseAndReports()
    {
        DatagramCapture capture;
        QProcess program;
        startWithoutDisplay(program, {"--headless", "--simulate", "--universe", "300", "--status-interval", "1"});
        QVERIFY(program.waitForStarted());

        QString errors;
        const QStringList lines = waitForLines(program, errors, kStatusLine, 2);
        std::vector<std::vector<std::uint8_t>> datagrams;
        while (auto d = capture.receive(std::chrono::milliseconds(0))) datagrams.push_back(d->bytes);
        endWith(program, SIGTERM);

        QVERIFY2(lines.filter(kStatusLine).size() >= 2, qPrintable(errors));
        QVERIFY2(lines.size() >= 2 && lines[0].startsWith("dmx2kvn: --universe 300 is outside 0-255:") &&
                     lines[1] == "dmx2kvn: receiving from \"DMX512 virtual interface\", broadcasting universe 44",
                 qPrintable(errors));
        QCOMPARE(lines.filter(QStringLiteral("outside 0-255")).size(), 1);
        QVERIFY2(datagrams.size() >= 20, qPrintable(QString::number(datagrams.size())));
        std::set<int> frames;
        for (const auto& d : datagrams) {
            QCOMPARE(d.size(), std::size_t{521});
            const std::vector<std::uint8_t> header(d.begin(), d.begin() + 9);
            QCOMPARE(header, (std::vector<std::uint8_t>{'K', 'V', 'D', 'A', 44, 0x00, 0x01, 0x02, 0x00}));
            const int k = patternFrame(d);
            QVERIFY2(k != -1, "a datagram's slots are not one frame's");
            if (k >= 0) frames.insert(k);
        }
        QVERIFY2(frames.size() >= 10, qPrintable(QString::number(frames.size())));
    }

    void endsWithStatusZero_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void endsWithStatusZero()
    {
        QFETCH(int, signal);
        QProcess program;
        startWithoutDisplay(program, {"--headless", "--simulate=24"});
        QVERIFY(program.waitForStarted());
        QString errors;
        waitForLines(program, errors, kSignal, 1);
        endWith(program, signal);
        errors += QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(!errors.contains("has not stopped"), qPrintable(errors));
    }

    // Headless mode runs as dmx2kvn-headless, in the same process, without
    // the window's Qt libraries (about 6 MB of memory). A dmx2kvn with no
    // headless program beside it or installed runs headless mode itself, and
    // so does one whose headless program someone else could have changed.
    void runsWithoutTheWindowLibraries_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("windowLibraries");
        QTest::newRow("beside dmx2kvn-headless") << "built" << false;
        QTest::newRow("alone") << "alone" << true;
        QTest::newRow("beside a dmx2kvn-headless others may write") << "writable" << true;
    }
    void runsWithoutTheWindowLibraries()
    {
        QFETCH(QString, layout);
        QFETCH(bool, windowLibraries);
        const QString built = QStringLiteral(DMX2KVN_PROGRAM);
        QString path = built;
        QTemporaryDir folder;
        if (layout != "built") {
            // In a folder of its own: its parent is where an installed tree's
            // libexec would be.
            QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("bin")));
            path = folder.filePath(QStringLiteral("bin/dmx2kvn"));
            QVERIFY(QFile::copy(built, path));
        }
        if (layout == "writable") {
            const QString headless = folder.filePath(QStringLiteral("bin/dmx2kvn-headless"));
            QVERIFY(QFile::copy(QFileInfo(built).dir().filePath(QStringLiteral("dmx2kvn-headless")), headless));
            QVERIFY(QFile::setPermissions(headless, QFile::permissions(headless) | QFile::WriteOther));
        }
        QProcess program;
        startWithoutDisplay(program, {"--headless", "--simulate=24"}, path);
        QVERIFY(program.waitForStarted());
        QString errors;
        const QStringList lines = waitForLines(program, errors, kSignal, 1);
        QFile maps(QStringLiteral("/proc/%1/maps").arg(program.processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        endWith(program, SIGTERM);
        QVERIFY2(!lines.filter(kSignal).isEmpty(), qPrintable(errors));
        QCOMPARE(mapped.contains("libQt6Widgets"), windowLibraries);
        QCOMPARE(mapped.contains("libQt6Gui"), windowLibraries);
    }

    // The web view's server is a module loaded only for --web, and only one
    // nobody else could have put or changed beside the program (or where
    // the install put it). Without it, or where it cannot listen, --web is
    // refused at start (status 2) with why, and nothing else is loaded.
    void webViewStartsOrSaysWhyNot_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("said");  // on stderr; "web view on" when it serves
        const QString notInstalled = QStringLiteral("dmx2kvn: --web: the web view's module dmx2kvn-web.so is not installed");
        QTest::newRow("beside the program") << "beside" << "127.0.0.1:8097" << "dmx2kvn: web view on http://127.0.0.1:8097/";
        QTest::newRow("none") << "alone" << "127.0.0.1:8097" << notInstalled;
        QTest::newRow("beside, others may write it") << "writable" << "127.0.0.1:8097" << notInstalled;
        QTest::newRow("an address not here") << "beside" << "192.0.2.99:8097"
                                             << "dmx2kvn: --web: cannot listen on 192.0.2.99:8097 (in use, or no such address here)";
    }
    void webViewStartsOrSaysWhyNot()
    {
        QFETCH(QString, layout);
        QFETCH(QString, where);
        QFETCH(QString, said);
        const QDir built = QFileInfo(QStringLiteral(DMX2KVN_PROGRAM)).dir();
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("bin")));
        const QString program = folder.filePath(QStringLiteral("bin/dmx2kvn-headless"));
        const QString module = folder.filePath(QStringLiteral("bin/dmx2kvn-web.so"));
        QVERIFY(QFile::copy(built.filePath(QStringLiteral("dmx2kvn-headless")), program));
        if (layout != "alone") QVERIFY(QFile::copy(built.filePath(QStringLiteral("dmx2kvn-web.so")), module));
        if (layout == "writable")
            QVERIFY(QFile::setPermissions(module, QFile::permissions(module) | QFile::WriteOther));

        QProcess run;
        startWithoutDisplay(run, {"--headless", "--simulate=24", "--web", where}, program);
        QVERIFY(run.waitForStarted());
        QString errors;
        if (said.startsWith("dmx2kvn: web view on")) {
            waitForLines(run, errors, QRegularExpression(QStringLiteral("^dmx2kvn: web view on ")), 1);
            endWith(run, SIGTERM);
        } else {
            QVERIFY(run.waitForFinished(10000));
            errors += QString::fromLocal8Bit(run.readAllStandardError());
            QCOMPARE(run.exitCode(), 2);
        }
        QVERIFY2(errors.contains(said), qPrintable(errors));
    }

    // --device picks the interface by its description, in headless mode too.
    void connectsToTheInterfaceSelected()
    {
        QProcess program;
        startWithoutDisplay(program, {"--headless", "--simulate", "--device", "DMX512 virtual interface"});
        QVERIFY(program.waitForStarted());
        QString errors;
        waitForLines(program, errors, kSignal, 1);
        endWith(program, SIGTERM);
        QVERIFY2(errors.startsWith("dmx2kvn: receiving from \"DMX512 virtual interface\""), qPrintable(errors));
        QVERIFY2(!errors.split('\n').filter(kSignal).isEmpty(), qPrintable(errors));
    }

    // Started before any interface is there (a service at boot): it says
    // why once, keeps trying every second, and still ends cleanly. Without
    // --simulate only the hardware backend lists anything.
    void waitsForAnInterfaceSayingWhyOnce()
    {
        QProcess program;
        startWithoutDisplay(program, {"--headless"});
        QVERIFY(program.waitForStarted());
        QString said;
        waitForLines(program, said, QRegularExpression("waiting for|receiving from"), 1);
        if (said.contains("receiving from")) {
            endWith(program, SIGTERM);
            QSKIP("a DMX interface is plugged into this machine");
        }
        QTest::qWait(2500);  // two more attempts
        said += QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.state(), QProcess::Running);
        QCOMPARE(said.count("waiting for an FTDI interface"), 1);
        QVERIFY2(said.contains("trying again every second"), qPrintable(said));
        endWith(program, SIGTERM);
    }

    // Refused before anything starts: one line naming the fault and
    // pointing to --help, exit status 2.
    void refusesBadCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        const auto row = [](const char* name, QStringList a, const char* m) { QTest::newRow(name) << a << m; };
        row("unknown option", {"--headless", "--fast"}, "dmx2kvn: unknown option \"--fast\"");
        row("typo of simulate", {"--simulte"}, "dmx2kvn: unknown option \"--simulte\"");
        row("universe without value", {"--headless", "--universe"}, "dmx2kvn: --universe needs a value");
        row("device without value", {"--device"}, "dmx2kvn: --device needs");
        row("bad universe", {"--headless", "--simulate", "--universe", "abc"}, "dmx2kvn: --universe: \"abc\"");
        row("universe without headless", {"--simulate", "--universe", "3"}, "dmx2kvn: --universe is for --headless");
        row("bad simulate", {"--headless", "--simulate=0"}, "dmx2kvn: --simulate=SLOTS takes");
        row("malformed selector", {"--headless", "--simulate", "--device", "path:1-x"},
            "dmx2kvn: --device path:1-x: ");
        row("malformed selector, window", {"--simulate", "--device", "tty:ttyUSB0"}, "dmx2kvn: --device tty:ttyUSB0: ");
        row("a bare device path", {"--headless", "--device", "/dev/ttyUSB0"},
            "dmx2kvn: --device /dev/ttyUSB0: \"/dev/ttyUSB0\" is a path: a serial device is selected as "
            "tty:/dev/ttyUSB0");
        row("a misspelt selector kind", {"--headless", "--simulate", "--device", "seral:AB12"},
            "dmx2kvn: --device seral:AB12: \"seral:\" is no kind of selector; the kinds are serial:, path:, tty:, "
            "replay: and desc: (a description that really begins with \"seral:\" is written desc:seral:AB12)");
        row("a word that is no kind, window", {"--simulate", "--device", "bogus:1"},
            "dmx2kvn: --device bogus:1: \"bogus:\" is no kind of selector;");
        row("control bytes in a selector", {"--headless", "--simulate", "--device", "tty:/dev/a\n\x1b[2J"},
            "dmx2kvn: --device tty:/dev/a\\x0a\\x1b[2J: device selector with a character that is not printable");
        row("control bytes in an interface name", {"--headless", "--simulate", "--interface", "lo\n\x1b[2J"},
            "dmx2kvn: --interface \"lo\\x0a\\x1b[2J\": a network interface's name has no space or control character");
        row("status interval without headless", {"--status-interval", "5"},
            "dmx2kvn: --status-interval is for --headless only");
    }
    void refusesBadCommandLines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QProcess program;
        startWithoutDisplay(program, arguments);
        QVERIFY(program.waitForStarted());
        if (!program.waitForFinished(kGenerousMs)) {
            program.kill();
            program.waitForFinished();
            QFAIL("the program started instead of refusing the command line");
        }
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(errors.startsWith(message), qPrintable(errors));
        QVERIFY2(errors.endsWith(" (try --help)\n") && errors.count('\n') == 1, qPrintable(errors));
        QVERIFY(program.readAllStandardOutput().isEmpty());
    }

    // --list-devices with a selection that names nothing now: the reason on
    // stderr in one line, no usage, nothing listed, status 1.
    void listDevicesSaysWhenTheSelectionNamesNothing()
    {
        QProcess program;
        startWithoutDisplay(program, {"--list-devices", "--simulate", "--device", "serial:NOPE"});
        QVERIFY(program.waitForStarted());
        QVERIFY(program.waitForFinished(kGenerousMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(errors.startsWith("dmx2kvn: no interface matches \"serial:NOPE\""), qPrintable(errors));
        QVERIFY2(!errors.contains("usage:"), qPrintable(errors));
        QVERIFY(program.readAllStandardOutput().isEmpty());
    }

    // The window program with no display at all: one line pointing to
    // --headless and status 1, not Qt's abort.
    void windowWithoutDisplaySaysSo()
    {
        QProcess program;
        startWithoutDisplay(program, {"--simulate"});
        QVERIFY(program.waitForFinished(kGenerousMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(errors.startsWith("dmx2kvn: no display to show the window on") && errors.contains("--headless") &&
                     errors.count('\n') == 1,
                 qPrintable(errors));
    }

    // dmx2kvn-headless has no window: a command line for the window is
    // refused, in one line and with status 2, before anything starts.
    void headlessProgramRefusesTheWindow()
    {
        QProcess program;
        startWithoutDisplay(program, {"--simulate"},
                            QFileInfo(QStringLiteral(DMX2KVN_PROGRAM)).dir().filePath("dmx2kvn-headless"));
        QVERIFY(program.waitForFinished(kGenerousMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(errors.startsWith("dmx2kvn: this program runs headless mode only (--headless)"), qPrintable(errors));
        QVERIFY2(errors.endsWith(" (try --help)\n") && errors.count('\n') == 1, qPrintable(errors));
    }

    void answersVersionHelpAndListing()
    {
        const auto run = [](const QStringList& arguments) {
            QProcess program;
            startWithoutDisplay(program, arguments);
            program.waitForFinished(kGenerousMs);
            return std::make_pair(program.exitCode(), QString::fromLocal8Bit(program.readAllStandardOutput()));
        };
        QCOMPARE(run({"--version"}), std::make_pair(0, QStringLiteral("dmx2kvn 1.1\n")));
        const auto help = run({"--help"});
        QCOMPARE(help.first, 0);
        QVERIFY(help.second.startsWith("usage: dmx2kvn"));
        const auto listing = run({"--list-devices", "--simulate"});
        QCOMPARE(listing.first, 0);
        // The selector that picks it first: here its description, quoted.
        QVERIFY2(listing.second.startsWith("\"DMX512 virtual interface\"\t\"DMX512 virtual interface\"\t"),
                 qPrintable(listing.second));
        QVERIFY2(listing.second.split('\n').first().endsWith("can open"), qPrintable(listing.second));
    }
};

QTEST_GUILESS_MAIN(HeadlessTest)
#include "test_headless.moc"
