#include "headless_run.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "kvn_send_thread.h"
#include "dmx_receiver.h"
#include "artnet_sender.h"
#include "artpoll_listener.h"
#include "dmx_link.h"
#include "sacn_sender.h"
#include "quit_on_signal.h"
#include "str_to_int.h"
#include "udp_broadcast_socket.h"
#include "web_server.h"

namespace {

constexpr auto kJoinTimeout = std::chrono::milliseconds(5000);
constexpr int kTickMs = 1000;  // state changes, summaries, and attempts to open
constexpr int kTicksBetweenReminders = 60;  // while waiting for the interface

void joinReportingDelays(TThread& thread)
{
    while (!thread.WaitFor(kJoinTimeout))
        std::fprintf(stderr, "dmx2kvn: a worker thread has not stopped after %lld ms; still waiting\n",
                     static_cast<long long>(kJoinTimeout.count()));
}

std::string whyNotOpened(const DmxLinkOpen& link)
{
    if (link.outcome == DmxLinkOpen::Outcome::LineStateRefused)
        return "\"" + link.description + "\" refused the DMX line settings (250000 baud, 8N2)";
    return link.why;
}

// The universe byte the datagrams carry (the sender takes the low 8 bits
// of the number), for what is said; the command line let only numbers in.
int universeSent(const std::string& universe) { return universeOnWire(StrToInt(universe).value_or(0)); }

std::string said(const std::string& line) { return "dmx2kvn: " + line; }

}  // namespace

HeadlessRun::HeadlessRun(std::string universe, int statusInterval)
    : universe_(std::move(universe)), statusInterval_(statusInterval), socket_(std::make_unique<UdpBroadcastSocket>())
{
    web_.setUniverse(universeSent(universe_));
}

HeadlessRun::~HeadlessRun() { stop(); }

std::shared_ptr<TDmxReceiver> HeadlessRun::currentReceiver() const
{
    std::lock_guard lock(receiverMutex_);
    return receiver_;
}

void HeadlessRun::showFrame(TDmxReceiver& receiver)
{
    std::lock_guard lock(lastFrameMutex_);
    haveFrame_ = true;
    lastFrameSize_ = receiver.frameLength;
    lastStartCode_ = receiver.startCodeCopy;
}

bool HeadlessRun::connect()
{
    if (connected_) return true;
    const DmxLinkOpen link = openDmxInterface();
    if (link.outcome != DmxLinkOpen::Outcome::Opened) {
        whyWaiting_ = whyNotOpened(link);
        if (!failureSaid_)
            std::fprintf(stderr, "dmx2kvn: waiting for %s, trying again every second: %s\n",
                         d2xx::selectionName().c_str(), whyWaiting_.c_str());
        failureSaid_ = true;
        return false;
    }
    deviceHandle_ = link.handle;
    connected_ = true;
    std::fprintf(stderr, "dmx2kvn: receiving from \"%s\", broadcasting universe %d\n", link.description.c_str(),
                 universeSent(universe_));

    auto receiver = std::make_shared<TDmxReceiver>(true);
    receiver->deviceHandle = deviceHandle_;
    receiver->setPriority(TThread::Priority::TimeCritical);
    {
        std::lock_guard lock(receiverMutex_);
        receiver_ = receiver;
    }
    outputs_ = makeStandardOutputs(receiver);
    receiver->Start();
    outputs_.start();
    for (const std::string& output : outputs_.description)
        std::fprintf(stderr, "dmx2kvn: also sending %s\n", output.c_str());
    sender_ = std::make_shared<KVNSendThread>(true);
    sender_->setPriority(TThread::Priority::Normal);
    sender_->Start();
    web_.publish({receiver, sender_, outputs_, deviceHandle_, link.description, universeSent(universe_)});

    before_ = sampleNow().counts;
    beforeTime_ = std::chrono::steady_clock::now();
    return true;
}

StatusSample HeadlessRun::sampleNow() const
{
    StatusSample sample;
    StatusCounts& counts = sample.counts;
    if (const auto receiver = currentReceiver()) {
        counts.framesRead = receiver->framesRead();
        counts.otherStartCodes = receiver->otherStartCodes();
    }
    if (sender_) {
        counts.datagramsSent = sender_->datagramsSent();
        counts.sendFailures = sender_->sendFailures();
    }
    d2xx::getLineCounters(deviceHandle_, &counts.line);
    if (outputs_.sacn) {
        sample.sacnOn = true;
        counts.sacnSent = outputs_.sacn->packetsSent();
        counts.outputFailures += outputs_.sacn->sendFailures();
    }
    if (outputs_.artnet) {
        sample.artnetOn = true;
        counts.artnetSent = outputs_.artnet->packetsSent();
        counts.outputFailures += outputs_.artnet->sendFailures();
    }
    if (outputs_.artpoll) {
        counts.pollsAnswered = outputs_.artpoll->pollsAnswered();
        counts.artnetIgnored = outputs_.artpoll->ignored();
    }
    // The driver knows when the interface is back, also on an idle line
    // (the receiver only learns it at the next line event).
    sample.interfaceGone = connected_ && d2xx::interfaceGone(deviceHandle_);
    std::lock_guard lock(lastFrameMutex_);
    sample.haveFrame = haveFrame_;
    sample.lastFrameSize = lastFrameSize_;
    sample.lastStartCode = lastStartCode_;
    return sample;
}

std::string HeadlessRun::takeStatusLine()
{
    const StatusSample sample = sampleNow();
    const auto now = std::chrono::steady_clock::now();
    const std::string line =
        statusSummary(sample, before_, std::chrono::duration<double>(now - beforeTime_).count());
    before_ = sample.counts;
    beforeTime_ = now;
    return line;
}

std::vector<std::string> HeadlessRun::tick()
{
    std::vector<std::string> lines;
    if (!connected_) {
        if (!connect() && ++ticksWaiting_ % kTicksBetweenReminders == 0)
            lines.push_back(said("still waiting for " + d2xx::selectionName() + " (" +
                                 std::to_string(ticksWaiting_ / kTicksBetweenReminders) + " min): " + whyWaiting_));
        return lines;
    }
    for (const std::string& change : watch_.next(sampleNow())) lines.push_back(said(change));
    if (statusInterval_ > 0 && ++ticksSinceSummary_ >= statusInterval_) {
        ticksSinceSummary_ = 0;
        lines.push_back(said(takeStatusLine()));
    }
    return lines;
}

void HeadlessRun::stop()
{
    web_.withdraw();
    std::shared_ptr<TDmxReceiver> receiver = currentReceiver();
    if (receiver) receiver->Terminate();
    if (sender_) sender_->Terminate();
    outputs_.terminate();
    if (connected_) {
        connected_ = false;
        d2xx::closeHandle(deviceHandle_);
    }
    if (receiver) joinReportingDelays(*receiver);
    if (sender_) joinReportingDelays(*sender_);
    for (const auto& output : outputs_.threads()) joinReportingDelays(*output);
}

int runHeadless(const std::string& universe, int statusInterval, const std::optional<WebListen>& web)
{
    if (const auto warning = universeWarning(universe, StrToInt(universe).value_or(0)))
        std::fprintf(stderr, "dmx2kvn: %s\n", warning->c_str());
    HeadlessRun run(universe, statusInterval);
    WebServer webServer([&run] { return run.webSource().snapshot(); });
    if (web && !startWebView(webServer, *web)) return 2;
    Host = &run;
    QuitOnSignal quit([](int) { QCoreApplication::exit(0); });

    QTimer tick;
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, [&run] {
        for (const std::string& line : run.tick()) std::fprintf(stderr, "%s\n", line.c_str());
    });
    run.connect();
    tick.start();
    const int status = QCoreApplication::exec();
    webServer.stop();
    run.stop();
    Host = nullptr;
    return status;
}
