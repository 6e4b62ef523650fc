// The web view on headless mode's run over the real-time virtual line, in
// the private network namespace: a table of hostile requests each answered
// with its bounded refusal, a hundred clients trickling a byte a second that
// do not lock a viewer out, a slow client closed at the request deadline and
// a silent one at the idle time-out with no newcomer coming, /metrics read
// by promtool and against the line's counts, the state when the interface is pulled; and throughout, the
// KVN datagrams keep coming with no gap over 200 ms.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "datagram_capture.h"
#include "dmx_receiver.h"
#include "headless_fixture.h"
#include "private_network.h"
#include "raw_http.h"
#include "virtual_dmx.h"
#include "web_server.h"

namespace {

constexpr int kPort = 8080;
constexpr auto kAnswerTimeout = std::chrono::milliseconds(5000);

// Watches the KVN datagrams on a thread of its own: how many, and the
// longest time between two (by the kernel's arrival stamps).
class DatagramWatch {
public:
    DatagramWatch()
        : thread_([this] {
              DatagramCapture capture;
              std::int64_t before = 0;
              while (!stop_) {
                  const auto d = capture.receive(std::chrono::milliseconds(50));
                  if (!d) continue;
                  if (before) longestGapNanos_ = std::max<std::int64_t>(longestGapNanos_, d->arrivalNanos - before);
                  before = d->arrivalNanos;
                  ++count_;
              }
          })
    {
    }
    ~DatagramWatch()
    {
        stop_ = true;
        thread_.join();
    }
    void restart()
    {
        longestGapNanos_ = 0;
        count_ = 0;
    }
    double longestGapMs() const { return static_cast<double>(longestGapNanos_.load()) / 1e6; }
    std::uint64_t count() const { return count_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> longestGapNanos_{0};
    std::atomic<std::uint64_t> count_{0};
    std::thread thread_;
};

std::string repeated(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A metric's value in the text format ("name{labels} value"); -1 when absent.
double metricValue(const QString& text, const QString& sample)
{
    for (const QString& line : text.split('\n'))
        if (line.startsWith(sample + ' ')) return line.mid(sample.size() + 1).toDouble();
    return -1;
}

}  // namespace

class WebServerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        requirePrivateNetwork();
        line_ = d2xx::VirtualDmxInterface::create(d2xx::VirtualDmxInterface::Mode::RealTime);
        fixture_ = std::make_unique<HeadlessFixture>(line_);
        // A real-time line records no calls: connected once the run is.
        QVERIFY(fixture_->run.connect());
        web_ = std::make_unique<WebServer>([this] { return fixture_->run.webSource().snapshot(); });
        std::string error;
        QVERIFY2(web_->start("", kPort, error), error.c_str());
        watch_ = std::make_unique<DatagramWatch>();
        QTest::qWait(300);
    }
    void cleanupTestCase()
    {
        watch_.reset();
        web_.reset();
        fixture_.reset();
    }

    // Each hostile request gets its bounded answer, and the page is still
    // served after it.
    void hostileRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");  // 0: closed without an answer
        const auto row = [](const char* name, const std::string& request, int status) {
            QTest::newRow(name) << QByteArray::fromStdString(request) << status;
        };
        const std::string host = "Host: 127.0.0.1:8080\r\n";
        row("the page", "GET / HTTP/1.1\r\n" + host + "\r\n", 200);
        row("head of the page", "HEAD / HTTP/1.1\r\n" + host + "\r\n", 200);
        row("oversized request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414);
        row("oversized header", "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'b') + "\r\n\r\n", 431);
        row("a thousand headers", "GET / HTTP/1.1\r\n" + host + repeated("X-A: 1\r\n", 1000) + "\r\n", 431);
        row("a hundred short headers", "GET / HTTP/1.1\r\n" + host + repeated("X-A: 1\r\n", 100) + "\r\n", 431);
        std::string noise;
        for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 131 + 7) & 0xff);
        row("a non-HTTP byte stream", noise + "\r\n\r\n", 400);
        row("TLS hello on the plain port", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 0);
        row("path traversal", "GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404);
        row("encoded path traversal", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404);
        row("a file beside the page", "GET /index.html HTTP/1.1\r\n" + host + "\r\n", 404);
        row("absolute form to another site", "GET http://attacker.example/ HTTP/1.1\r\n" + host + "\r\n", 404);
        row("foreign host", "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 421);
        row("foreign host with our port", "GET /status.json HTTP/1.1\r\nHost: attacker.example:8080\r\n\r\n", 421);
        row("foreign address as host", "GET /metrics HTTP/1.1\r\nHost: 192.0.2.7:8080\r\n\r\n", 421);
        row("localhost as a suffix", "GET / HTTP/1.1\r\nHost: localhost.attacker.example\r\n\r\n", 421);
        row("host with a bad port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:80a\r\n\r\n", 421);
        row("no host, HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 421);
        row("no host, HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400);
        row("localhost", "GET /status.json HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", 200);
        row("POST", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nx=1&y", 405);
        row("PUT", "PUT /metrics HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 405);
        row("DELETE", "DELETE / HTTP/1.1\r\n" + host + "\r\n", 405);
        row("OPTIONS", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 405);
        row("TRACE", "TRACE / HTTP/1.1\r\n" + host + "\r\n", 405);
        row("POST with a huge body announced", "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999\r\n\r\n", 405);
    }
    void hostileRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        {
            rawhttp::Connection c("127.0.0.1", kPort);
            QVERIFY(c.ok());
            c.send(request.toStdString());
            const std::string answer = c.receive(kAnswerTimeout, rawhttp::wholeAnswer);
            QCOMPARE(rawhttp::statusOf(answer), status);
            if (status == 0) QVERIFY2(c.closedByServer(), "left open without an answer");
            if (status == 405) QVERIFY(answer.find("Allow: GET, HEAD") != std::string::npos);
            if (request.startsWith("HEAD")) QCOMPARE(rawhttp::bodyOf(answer), std::string());
        }
        // Still serving, and over IPv6 too.
        QCOMPARE(rawhttp::statusOf(rawhttp::get("127.0.0.1", kPort, "/", "127.0.0.1:8080")), 200);
        QCOMPARE(rawhttp::statusOf(rawhttp::get("::1", kPort, "/app.js", "[::1]:8080")), 200);
    }

    // The page asks ten times a second on one kept-alive connection: each
    // GET and HEAD is answered on it and the connection stays open; a
    // refused method closes it.
    void pollsKeepTheirConnection()
    {
        rawhttp::Connection c("127.0.0.1", kPort);
        QVERIFY(c.ok());
        const std::string poll = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
        for (int i = 0; i < 3; ++i) {
            QVERIFY(c.send(poll));
            const std::string answer = c.receive(kAnswerTimeout, rawhttp::wholeAnswer);
            QCOMPARE(rawhttp::statusOf(answer), 200);
            QVERIFY2(answer.find("Connection: close") == std::string::npos, answer.substr(0, 300).c_str());
            QVERIFY(!c.closedByServer());
        }
        QVERIFY(c.send("POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 3\r\n\r\nabc"));
        QCOMPARE(rawhttp::statusOf(c.receive(kAnswerTimeout, rawhttp::wholeAnswer)), 405);
        c.receive(kAnswerTimeout);
        QVERIFY(c.closedByServer());
    }

    // A hundred connections from one address, each sending its request a
    // byte a second, hold every place: a fresh viewer still gets the page,
    // the oldest of them giving way.
    void slowClientsDoNotLockViewersOut()
    {
        constexpr int kSlow = 100;
        std::vector<std::unique_ptr<rawhttp::Connection>> slow;
        for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<rawhttp::Connection>("127.0.0.1", kPort));
        const std::string trickle = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's');
        std::atomic<bool> stop{false};
        std::thread trickler([&] {
            for (std::size_t at = 0; at < trickle.size() && !stop; ++at) {
                for (auto& c : slow) c->send(trickle.substr(at, 1));
                for (int tenth = 0; tenth < 10 && !stop; ++tenth) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        QTest::qWait(2500);
        const std::uint64_t closedBefore = web_->connectionsClosedEarly();
        const auto asked = std::chrono::steady_clock::now();
        const std::string page = rawhttp::get("127.0.0.1", kPort, "/", "127.0.0.1:8080");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
        stop = true;
        trickler.join();
        qInfo("the viewer got the page in %.1f ms beside %d slow clients", ms, kSlow);
        QCOMPARE(rawhttp::statusOf(page), 200);
        QVERIFY(rawhttp::bodyOf(page).find("<table id=\"levels\">") != std::string::npos);
        QVERIFY2(web_->connectionsClosedEarly() > closedBefore, "no slow client gave way");
    }

    // Each kind of client on a server of its own with short time-outs, all
    // at once and no newcomer after them: a client trickling its request a
    // byte every 200 ms is never idle, yet its connection is closed at the
    // request deadline; one that sends nothing is closed by the idle
    // time-out; a kept-alive viewer asking every 100 ms keeps its
    // connection throughout. The slack over each limit allows for the
    // server's one-second time-out granularity and a loaded machine.
    void slowAndIdleClientsAreClosedWithoutANewcomer()
    {
        WebServer::Limits limits;
        limits.idleSeconds = 1;
        limits.requestSeconds = 3;
        constexpr int kShortPort = kPort + 1;
        WebServer server([this] { return fixture_->run.webSource().snapshot(); }, limits);
        std::string error;
        QVERIFY2(server.start("127.0.0.1", kShortPort, error), error.c_str());

        enum class Kind { Trickler, Idle, Viewer };
        struct Row {
            const char* name;
            Kind kind;
            double closedFrom, closedBy;  // seconds after connecting; closedBy 0: never closed
        };
        struct Client {
            Row row;
            std::unique_ptr<rawhttp::Connection> connection;
            std::chrono::steady_clock::time_point connected;
            double closedAfter = -1;
            std::string fault;
        };
        const double request = limits.requestSeconds, idle = limits.idleSeconds;
        constexpr double kSlack = 1.5;
        // The viewer connects first, so that neither the idle client nor
        // the trickler sees a newcomer after it.
        const Row rows[] = {
            {"a kept-alive viewer asking every 100 ms", Kind::Viewer, 0, 0},
            {"a client that sends nothing", Kind::Idle, idle, idle + kSlack},
            {"a client trickling a request a byte every 200 ms", Kind::Trickler, request, request + kSlack},
        };
        std::vector<Client> clients;
        for (const Row& row : rows) {
            Client client;
            client.row = row;
            clients.push_back(std::move(client));
        }
        for (Client& client : clients) {
            client.connection = std::make_unique<rawhttp::Connection>("127.0.0.1", kShortPort);
            QVERIFY2(client.connection->ok(), client.row.name);
            client.connected = std::chrono::steady_clock::now();
        }
        const std::uint64_t closedBefore = server.connectionsClosedEarly();
        const std::string host = "127.0.0.1:" + std::to_string(kShortPort);
        const std::string trickle = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
        const auto watched = std::chrono::steady_clock::now();
        const auto watchFor = std::chrono::duration<double>(request + kSlack + 0.5);
        for (int step = 0; std::chrono::steady_clock::now() - watched < watchFor; ++step) {
            for (Client& client : clients) {
                if (client.closedAfter >= 0) continue;
                rawhttp::Connection& c = *client.connection;
                bool open = true;
                if (client.row.kind == Kind::Viewer) {
                    if (!c.send("GET /status.json HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) {
                        open = false;
                    } else {
                        const std::string answer = c.receive(kAnswerTimeout, rawhttp::wholeAnswer);
                        if (rawhttp::statusOf(answer) != 200) {
                            open = false;
                            if (!c.closedByServer()) client.fault = "a request went unanswered";
                        }
                    }
                } else if (client.row.kind == Kind::Trickler && step % 2 == 0) {
                    const std::size_t at = static_cast<std::size_t>(step / 2);
                    open = c.send(std::string(1, at < trickle.size() ? trickle[at] : 's'));
                }
                if (open) {
                    c.receive(std::chrono::milliseconds(0));
                    open = !c.closedByServer();
                }
                if (!open)
                    client.closedAfter =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - client.connected).count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const Client& client : clients) {
            qInfo("%s: %s", client.row.name,
                  client.closedAfter < 0 ? "still open"
                                         : qPrintable(QStringLiteral("closed after %1 s").arg(client.closedAfter, 0, 'f', 2)));
            QVERIFY2(client.fault.empty(), qPrintable(QStringLiteral("%1: %2").arg(client.row.name, client.fault.c_str())));
            if (client.row.closedBy == 0) {
                QVERIFY2(client.closedAfter < 0, qPrintable(QStringLiteral("%1 was closed").arg(client.row.name)));
            } else {
                QVERIFY2(client.closedAfter >= 0, qPrintable(QStringLiteral("%1 was left open").arg(client.row.name)));
                QVERIFY2(client.closedAfter >= client.row.closedFrom && client.closedAfter <= client.row.closedBy,
                         qPrintable(QStringLiteral("%1 closed after %2 s, not within %3..%4 s")
                                        .arg(client.row.name)
                                        .arg(client.closedAfter)
                                        .arg(client.row.closedFrom)
                                        .arg(client.row.closedBy)));
            }
        }
        // The trickler by the request deadline; the silent one by the idle
        // time-out, which is not ours to count.
        QCOMPARE(server.connectionsClosedEarly() - closedBefore, std::uint64_t{1});
    }

    // promtool finds nothing to say, and the counters are the line's.
    void metricsPassPromtool()
    {
        const auto receiver = fixture_->run.receiver();
        QTest::qWait(100);  // past the snapshot the requests before took
        const std::uint64_t framesBefore = receiver->framesRead();
        const std::string answer = rawhttp::get("127.0.0.1", kPort, "/metrics", "localhost");
        const std::uint64_t framesAfter = receiver->framesRead();
        QCOMPARE(rawhttp::statusOf(answer), 200);
        QVERIFY(answer.find("Content-Type: text/plain; version=0.0.4") != std::string::npos);
        const QString text = QString::fromStdString(rawhttp::bodyOf(answer));

        QProcess promtool;
        promtool.start("promtool", {"check", "metrics"});
        QVERIFY2(promtool.waitForStarted(), "promtool is missing: run scripts/deps.sh");
        promtool.write(text.toUtf8());
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
        QVERIFY2(promtool.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());

        const double frames = metricValue(text, "dmx2kvn_frames_total");
        QVERIFY2(frames >= static_cast<double>(framesBefore) && frames <= static_cast<double>(framesAfter),
                 qPrintable(QStringLiteral("%1 not in %2..%3").arg(frames).arg(framesBefore).arg(framesAfter)));
        QVERIFY(frames <= static_cast<double>(line_->framesSent()));
        QVERIFY(metricValue(text, "dmx2kvn_datagrams_sent_total{output=\"kvn\"}") > 0);
        QCOMPARE(metricValue(text, "dmx2kvn_interface_present"), 1.0);
        QCOMPARE(metricValue(text, "dmx2kvn_dmx_signal"), 1.0);
        QCOMPARE(metricValue(text, "dmx2kvn_line_errors_total{kind=\"framing\"}"), 0.0);
        QVERIFY(metricValue(text, "dmx2kvn_breaks_total") >= frames);
    }

    // /status.json: a whole frame of the line, and the interface pulled and
    // put back as the page must say it.
    void statusFollowsTheLine()
    {
        const auto status = [] {
            const std::string answer = rawhttp::get("127.0.0.1", kPort, "/status.json", "127.0.0.1");
            return QJsonDocument::fromJson(QByteArray::fromStdString(rawhttp::bodyOf(answer))).object();
        };
        QJsonObject s = status();
        std::vector<std::uint8_t> levels;
        for (const auto& level : s["levels"].toArray()) levels.push_back(static_cast<std::uint8_t>(level.toInt()));
        QCOMPARE(levels.size(), std::size_t(512));
        QVERIFY2(d2xx::VirtualDmxInterface::patternFrame(levels),
                 QJsonDocument(s["levels"].toArray()).toJson(QJsonDocument::Compact).constData());
        QCOMPARE(s["interfacePresent"].toBool(), true);
        QCOMPARE(s["interface"].toString(), QString(d2xx::VirtualDmxInterface::kDescription));

        line_->unplug();
        QVERIFY(QTest::qWaitFor([&] { return !status()["interfacePresent"].toBool(); }, 10000));
        QCOMPARE(status()["connected"].toBool(), true);
        line_->replug();
        QVERIFY(QTest::qWaitFor([&] { return status()["dmxSignal"].toBool(); }, 15000));
    }

    // Every datagram kept coming while all of the above ran.
    void datagramsKeptComing()
    {
        qInfo("%llu datagrams, the longest gap %.1f ms", static_cast<unsigned long long>(watch_->count()),
              watch_->longestGapMs());
        QVERIFY(watch_->count() > 0);
        QVERIFY2(watch_->longestGapMs() <= 200, qPrintable(QStringLiteral("a gap of %1 ms").arg(watch_->longestGapMs())));
    }

private:
    std::shared_ptr<d2xx::VirtualDmxInterface> line_;
    std::unique_ptr<HeadlessFixture> fixture_;
    std::unique_ptr<WebServer> web_;
    std::unique_ptr<DatagramWatch> watch_;
};

QTEST_GUILESS_MAIN(WebServerTest)
#include "test_web_server.moc"
