// The web view of the window program: the real window over the real-time
// virtual line, its web view read over HTTP while Connect and Disconnect
// are clicked. A connection is shown once it runs (the line's frames, the
// interface, the universe typed in the window), is withdrawn at Disconnect,
// and the next Connect is shown afresh.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "raw_http.h"
#include "web_server.h"
#include "window_fixture.h"

namespace {

constexpr int kPort = 8083;

QJsonObject status()
{
    const std::string answer = rawhttp::get("127.0.0.1", kPort, "/status.json", "127.0.0.1");
    return QJsonDocument::fromJson(QByteArray::fromStdString(rawhttp::bodyOf(answer))).object();
}

// Whether the levels are one whole frame of the line's pattern.
bool wholeFrame(const QJsonArray& levels)
{
    std::vector<std::uint8_t> slots;
    for (const auto& level : levels) slots.push_back(static_cast<std::uint8_t>(level.toInt()));
    return slots.size() == 512 && VirtualDmxInterface::patternFrame(slots);
}

}  // namespace

class WebWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }

    void connectionsAreShownAndWithdrawn()
    {
        WindowFixture w(realTimeLine());
        WebServer web([&w] { return w.form->webSource.snapshot(); });
        std::string error;
        QVERIFY2(web.start("127.0.0.1", kPort, error), error.c_str());

        QCOMPARE(status()["connected"].toBool(), false);

        for (const char* universe : {"7", "12"}) {
            QCOMPARE(w.connectWithUniverse(QString::fromLatin1(universe)), QString());
            // The sender starts once the UI thread has read it the universe.
            QVERIFY(QTest::qWaitFor([] {
                const QJsonObject s = status();
                return s["dmxSignal"].toBool() && s["datagramsSent"].toObject()["kvn"].toInt() > 0;
            }, 10000));
            const QJsonObject s = status();
            QCOMPARE(s["connected"].toBool(), true);
            QCOMPARE(s["interfacePresent"].toBool(), true);
            QCOMPARE(s["interface"].toString(), QString(VirtualDmxInterface::kDescription));
            QCOMPARE(s["universe"].toInt(), QString::fromLatin1(universe).toInt());
            QVERIFY2(wholeFrame(s["levels"].toArray()), QJsonDocument(s["levels"].toArray()).toJson().constData());

            w.click();  // Disconnect
            QCOMPARE(w.form->Button2->text(), QStringLiteral("Connect"));
            QVERIFY(QTest::qWaitFor([] { return !status()["connected"].toBool(); }, 5000));
            QCOMPARE(status()["dmxSignal"].toBool(), false);
        }
    }
};

QTEST_MAIN(WebWindowTest)
#include "test_web_window.moc"
