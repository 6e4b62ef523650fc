/*
 * Runs the bridge without a window: a one-second timer on the Qt event loop either retries
 * connect() or prints takeStatusLine(). connect() opens the interface and starts a receiver and a
 * sender thread; stop() ends both and closes the interface. Host points at the run from before the
 * first connect() until stop() has joined the threads. The receiver pointer and the last frame's
 * details each have their own mutex.
 */
#include "headless_run.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "Dmx_send_thread.h"
#include "T_dmx_receiver.h"
#include "dmx_link.h"
#include "quit_on_signal.h"
#include "udp_broadcast_socket.h"

namespace {

constexpr auto kJoinTimeout = std::chrono::milliseconds(5000);
constexpr int kTickMs = 1000;  // status lines, and attempts to open

void joinReportingDelays(TThread& thread)
{
    // A timeout only prints a message and waits again, so on return the thread has ended.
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

}  // namespace

HeadlessRun::HeadlessRun(std::string universe)
    : universe_(std::move(universe)), socket_(std::make_unique<UdpBroadcastSocket>())
{
}

HeadlessRun::~HeadlessRun() { stop(); }

std::shared_ptr<TDmxReceiver> HeadlessRun::currentReceiver() const
{
    // The copy made under the lock keeps the receiver alive for the caller after the lock is
    // released.
    std::lock_guard lock(receiverMutex_);
    return receiver_;
}

void HeadlessRun::showFrame(TDmxReceiver& receiver)
{
    // One lock covers all three fields, so a status line cannot pair one frame's size with
    // another's start code.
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
        // The timer retries every second; the flag keeps a long wait from printing the same
        // message each time.
        if (!failureSaid_)
            std::fprintf(stderr, "dmx2kvn: waiting for %s, trying again every second: %s\n",
                         d2xx::selectionName().c_str(), whyNotOpened(link).c_str());
        failureSaid_ = true;
        return false;
    }
    deviceHandle_ = link.handle;
    connected_ = true;
    std::fprintf(stderr, "dmx2kvn: receiving from \"%s\", broadcasting universe %s\n", link.description.c_str(),
                 universe_.c_str());

    auto receiver = std::make_shared<TDmxReceiver>(true);
    // The handle and the priority are set before Start(), so the thread has both from its first
    // step.
    receiver->deviceHandle = deviceHandle_;
    receiver->setPriority(TThread::Priority::TimeCritical);
    {
        std::lock_guard lock(receiverMutex_);
        receiver_ = receiver;
    }
    receiver->Start();
    sender_ = std::make_shared<KVNSendThread>(true);
    sender_->setPriority(TThread::Priority::Normal);
    sender_->Start();

    // Baseline for the first status line, whose rates then cover only the time since the
    // connection.
    before_ = countsNow();
    beforeTime_ = std::chrono::steady_clock::now();
    return true;
}

StatusCounts HeadlessRun::countsNow() const
{
    StatusCounts counts;
    if (const auto receiver = currentReceiver()) {
        counts.framesRead = receiver->framesRead();
        counts.otherStartCodes = receiver->otherStartCodes();
    }
    if (sender_) counts.datagramsSent = sender_->datagramsSent();
    d2xx::getLineCounters(deviceHandle_, &counts.line);
    return counts;
}

std::string HeadlessRun::takeStatusLine()
{
    StatusReport report;
    report.now = countsNow();
    report.before = before_;
    const auto now = std::chrono::steady_clock::now();
    // The measured time is used because a timer can fire late: 50 frames in 1.25 s are 40
    // frames/s, not 50.
    report.seconds = std::chrono::duration<double>(now - beforeTime_).count();
    // The driver knows when the interface is back, also on an idle line
    // (the receiver only learns it at the next line event).
    report.interfaceGone = connected_ && d2xx::interfaceGone(deviceHandle_);
    {
        std::lock_guard lock(lastFrameMutex_);
        report.haveFrame = haveFrame_;
        report.lastFrameSize = lastFrameSize_;
        report.lastStartCode = lastStartCode_;
    }
    // The same counts and time that end this line begin the next, so nothing is lost or counted
    // twice between lines.
    before_ = report.now;
    beforeTime_ = now;
    return statusLine(report);
}

void HeadlessRun::stop()
{
    std::shared_ptr<TDmxReceiver> receiver = currentReceiver();
    // Both threads are told to end before either is waited for, so they wind down side by side.
    if (receiver) receiver->Terminate();
    if (sender_) sender_->Terminate();
    if (connected_) {
        // stop() runs again from the destructor; clearing the flag keeps that second call from
        // closing the handle twice.
        connected_ = false;
        d2xx::closeHandle(deviceHandle_);
    }
    if (receiver) joinReportingDelays(*receiver);
    if (sender_) joinReportingDelays(*sender_);
}

int runHeadless(const std::string& universe)
{
    HeadlessRun run(universe);
    Host = &run;
    QuitOnSignal quit([](int) { QCoreApplication::exit(0); });

    QTimer tick;
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, [&run] {
        if (!run.connected()) {
            run.connect();
            return;
        }
        const std::string line = run.takeStatusLine();
        std::fprintf(stderr, "%s\n", line.c_str());
    });
    // The first attempt is made at once instead of a full tick later; if it fails, the timer takes
    // over.
    run.connect();
    tick.start();
    const int status = QCoreApplication::exec();
    run.stop();
    Host = nullptr;
    return status;
}
