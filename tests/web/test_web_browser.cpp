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

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "headless_fixture.h"
#include "private_network.h"
#include "virtual_dmx.h"
#include "web_server.h"

namespace {

constexpr int kPort = 8081;

// One browser and the page it shows, over the DevTools pipe.
class Browser {
public:
    explicit Browser(const QString& profile)
    {
        int toBrowser[2], fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) return;
        // Out of the way of 3 and 4 before the child puts them there.
        const int childReads = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
        const int childWrites = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        write_ = toBrowser[1];
        read_ = fromBrowser[0];
        process_.setChildProcessModifier([childReads, childWrites] {
            ::dup2(childReads, 3);
            ::dup2(childWrites, 4);
        });
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start("chromium", {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                    "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--remote-debugging-pipe",
                                    "about:blank"});
        started_ = process_.waitForStarted(20000);
        ::close(childReads);
        ::close(childWrites);
    }
    ~Browser()
    {
        if (started_) {
            call("Browser.close", {}, false);
            if (!process_.waitForFinished(10000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
        ::close(read_);
        ::close(write_);
    }

    bool started() const { return started_; }

    // Opens a page and attaches to it; false when the browser does not answer.
    bool open(const QString& url)
    {
        const QJsonObject target = call("Target.createTarget", {{"url", "about:blank"}}, false);
        const QString id = target["targetId"].toString();
        if (id.isEmpty()) return false;
        session_ = call("Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, false)["sessionId"].toString();
        if (session_.isEmpty()) return false;
        call("Emulation.setDeviceMetricsOverride",
             {{"width", 1040}, {"height", 860}, {"deviceScaleFactor", 1}, {"mobile", false}});
        return !call("Page.navigate", {{"url", url}}).contains("errorText") || true;
    }

    // The value of a JavaScript expression on the page.
    QJsonValue evaluate(const QString& expression)
    {
        return call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}})["result"]
            .toObject()["value"];
    }

    QByteArray screenshot()
    {
        return QByteArray::fromBase64(call("Page.captureScreenshot", {{"format", "png"}})["data"].toString().toLatin1());
    }

private:
    // Sends one command and waits for its answer (events in between are
    // read and dropped); the answer's result, empty on a time-out.
    QJsonObject call(const QString& method, const QJsonObject& params, bool onPage = true)
    {
        QJsonObject message{{"id", ++lastId_}, {"method", method}, {"params", params}};
        if (onPage && !session_.isEmpty()) message["sessionId"] = session_;
        const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\0';
        if (::write(write_, bytes.constData(), std::size_t(bytes.size())) != bytes.size()) return {};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto end = pending_.indexOf('\0');
            if (end >= 0) {
                const QJsonObject answer = QJsonDocument::fromJson(pending_.left(end)).object();
                pending_.remove(0, end + 1);
                if (answer["id"].toInt() == lastId_) return answer["result"].toObject();
                continue;
            }
            pollfd p{read_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(read_, buffer, sizeof buffer);
            if (got <= 0) return {};
            pending_.append(buffer, got);
        }
        return {};
    }

    QProcess process_;
    int read_ = -1, write_ = -1;
    bool started_ = false;
    int lastId_ = 0;
    QString session_;
    QByteArray pending_;
};

const char* kCells = "Array.from(document.querySelectorAll('#levels td.slot')).map(c => c.textContent).join(',')";

// The frame of the line the grid shows, or -1 when the cells are not one
// whole frame (512 values, slot n of frame k being (n + k) mod 256).
int wholeFrame(const QString& cells)
{
    const QStringList values = cells.split(',');
    if (values.size() != 512) return -1;
    const int frame = (values[0].toInt() - 1 + 256) % 256;
    for (int i = 0; i < 512; ++i)
        if (values[i] != QString::number(d2xx::VirtualDmxInterface::patternSlot(i + 1, std::uint64_t(frame)))) return -1;
    return frame;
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
        Browser browser(profile.path());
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
