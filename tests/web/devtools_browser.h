// Debian's chromium, headless, driven through its DevTools protocol on a
// pipe (--remote-debugging-pipe: file descriptors 3 and 4, one JSON message
// per NUL): opens a page, evaluates JavaScript on it, takes screenshots.
// Header-only; shared by the web view's browser test and the benchmark's
// latency row. Runs only inside the private network namespace, like
// whatever it is pointed at.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

// One browser and the page it shows, over the DevTools pipe.
class DevToolsBrowser {
public:
    explicit DevToolsBrowser(const QString& profile)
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
    ~DevToolsBrowser()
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
        // Whether the page loaded, the page's own state tells (a server not
        // yet listening is no failure of the browser's).
        call("Page.navigate", {{"url", url}});
        return true;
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
