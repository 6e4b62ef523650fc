// The web view's page in a real browser: Debian's chromium, headless, driven
// through its DevTools protocol on a pipe (--remote-debugging-pipe: file
// descriptors 3 and 4, one JSON message per NUL), loads / from headless
// mode's run over the real-time virtual line inside the private namespace.
// The grid's 512 cell texts are one whole frame of the line, and a second
// later another whole frame; a screenshot is kept beside the test
// (web_page.png in the test's output folder); then the line is pulled and
// the page says the interface is gone, and when the server goes, that it
// lost the program.
#include <QtTest>

#include <QTemporaryDir>

#include "devtools_browser.h"
#include "headless_fixture.h"
#include "private_network.h"
#include "virtual_dmx.h"
#include "web_server.h"

namespace {

constexpr int kPort = 8081;

const char* kCells = "Array.from(document.querySelectorAll('#levels td.slot')).map(c => c.textContent).join(',')";

// The frame of the line the grid shows, or -1 when the cells are not one
// whole frame (512 values, slot n of frame k being (n + k) mod 256).
int wholeFrame(const QString& cells)
{
    std::vector<std::uint8_t> slots;
    for (const QString& value : cells.split(',')) {
        bool number = false;
        const int level = value.toInt(&number);
        if (!number || level < 0 || level > 255) return -1;
        slots.push_back(static_cast<std::uint8_t>(level));
    }
    const auto frame = d2xx::VirtualDmxInterface::patternFrame(slots);
    return slots.size() == 512 && frame ? *frame : -1;
}

}  // namespace

class WebBrowserTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    void pageShowsTheLine()
    {
        auto line = d2xx::VirtualDmxInterface::create(d2xx::VirtualDmxInterface::Mode::RealTime);
        HeadlessFixture fixture(line);
        QVERIFY(fixture.run.connect());
        WebServer web([&fixture] { return fixture.run.webSource().snapshot(); });
        std::string error;
        QVERIFY2(web.start("", kPort, error), error.c_str());

        QTemporaryDir profile;
        DevToolsBrowser browser(profile.path());
        QVERIFY2(browser.started(), "chromium did not start: run scripts/deps.sh");
        QVERIFY(browser.open(QStringLiteral("http://127.0.0.1:%1/").arg(kPort)));
        const auto state = [&] { return browser.evaluate("document.body.dataset.state").toString(); };
        QVERIFY2(QTest::qWaitFor([&] { return state() == "ok"; }, 20000), qPrintable(state()));

        const QString first = browser.evaluate(kCells).toString();
        const QString framesFirst = browser.evaluate("document.body.dataset.frames").toString();
        QVERIFY2(wholeFrame(first) >= 0, qPrintable(first));
        QTest::qWait(1000);
        const QString second = browser.evaluate(kCells).toString();
        QVERIFY2(wholeFrame(second) >= 0, qPrintable(second));
        QVERIFY(browser.evaluate("document.body.dataset.frames").toString() != framesFirst);
        QCOMPARE(browser.evaluate("document.getElementById('interface').textContent").toString(),
                 QString(d2xx::VirtualDmxInterface::kDescription));

        const QByteArray png = browser.screenshot();
        QVERIFY(png.startsWith("\x89PNG"));
        const QString folder = QStringLiteral(QT_TESTCASE_BUILDDIR "/test_web_browser.out");
        QDir().mkpath(folder);
        QFile shot(folder + "/web_page.png");
        QVERIFY(shot.open(QIODevice::WriteOnly) && shot.write(png) == png.size());
        qInfo("screenshot: %s", qPrintable(shot.fileName()));

        line->unplug();
        QVERIFY2(QTest::qWaitFor([&] { return state() == "gone"; }, 10000), qPrintable(state()));
        QVERIFY(browser.evaluate("document.getElementById('banner').textContent").toString().contains("interface gone"));

        web.stop();
        QVERIFY2(QTest::qWaitFor([&] { return state() == "lost"; }, 10000), qPrintable(state()));
    }
};

QTEST_GUILESS_MAIN(WebBrowserTest)
#include "test_web_browser.moc"
