/*
 * Keeps one bridge going on Qt's event loop: a one-second timer calls tick(), which retries
 * connect() until the interface opens and after that turns counter samples into lines for stderr.
 * sampleNow() gathers the counts of receiver, sender, line and outputs into one value; the change
 * watcher and the summary each compare it with a baseline of their own, so neither uses up the
 * other's counts. The last frame's size and start code cross from the receiver's thread under
 * lastFrameMutex_. At the end the web view goes first, then the workers are stopped and joined.
 */
#include "headless_run.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "artnet_output.h"
#include "artpoll_listener.h"
#include "dmx_link.h"
#include "dmx_receiver.h"
#include "kvn_send_thread.h"
#include "quit_on_signal.h"
#include "sacn_output.h"
#include "str_to_int.h"
#include "web_view.h"

namespace {

constexpr int kTickMs = 1000;  // state changes, summaries, and attempts to open
// Counted in ticks, so 60 is one minute only while kTickMs is 1000; tick() prints the quotient as
// minutes.
constexpr int kTicksBetweenReminders = 60;  // while waiting for the interface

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

HeadlessRun::HeadlessRun(BridgeOptions options, int statusInterval)
    : statusInterval_(statusInterval), bridge_(std::make_unique<Bridge>(std::move(options), *this))
{
    // Read back from the bridge, because `options` has been moved from by now.
    web_.setUniverse(universeSent(bridge_->options().universe));
    web_.setSelection(bridge_->options().selection.name());
}

// runHeadless() has already called stop() at a normal end, so stop() has to bear a second call;
// this one covers its early return.
HeadlessRun::~HeadlessRun() { stop(); }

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
    const DmxLinkOpen link = bridge_->open();
    if (link.outcome != DmxLinkOpen::Outcome::Opened) {
        whyWaiting_ = whyNotOpened(link);
        if (!failureSaid_)
            std::fprintf(stderr, "dmx2kvn: waiting for %s, trying again every second: %s\n",
                         bridge_->options().selection.name().c_str(), whyWaiting_.c_str());
        // Not set back later, so just the first failure prints here; whyWaiting_ keeps the newest
        // reason for tick()'s reminders.
        failureSaid_ = true;
        return false;
    }
    connected_ = true;
    std::fprintf(stderr, "dmx2kvn: receiving from \"%s\", broadcasting universe %d\n", link.description.c_str(),
                 universeSent(bridge_->options().universe));

    bridge_->startReceiver();
    for (const std::string& output : bridge_->outputs().description)
        std::fprintf(stderr, "dmx2kvn: also sending %s\n", output.c_str());
    bridge_->startSender();
    web_.publish({bridge_.get(), bridge_->sender(), bridge_->outputs(), bridge_->handle(), link.description,
                  universeSent(bridge_->options().universe)});

    // The first summary counts from here, after the workers have started, not from zero.
    before_ = sampleNow().counts;
    beforeTime_ = std::chrono::steady_clock::now();
    return true;
}

StatusSample HeadlessRun::sampleNow() const
{
    StatusSample sample;
    StatusCounts& counts = sample.counts;
    const BridgeFrames frames = bridge_->frames();
    counts.framesRead = frames.read;
    counts.otherStartCodes = frames.otherStartCodes;
    if (const auto sender = bridge_->sender()) {
        counts.datagramsSent = sender->datagramsSent();
        counts.sendFailures = sender->sendFailures();
    }
    d2xx::getLineCounters(bridge_->handle(), &counts.line);
    const StandardOutputs& outputs = bridge_->outputs();
    if (outputs.sacn) {
        sample.sacnOn = true;
        counts.sacnSent = outputs.sacn->packetsSent();
        // Adds up with the Art-Net failures below: the summary gives one figure for both outputs.
        counts.outputFailures += outputs.sacn->sendFailures();
    }
    if (outputs.artnet) {
        sample.artnetOn = true;
        counts.artnetSent = outputs.artnet->packetsSent();
        counts.outputFailures += outputs.artnet->sendFailures();
    }
    if (outputs.artpoll) {
        counts.pollsAnswered = outputs.artpoll->pollsAnswered();
        counts.pollsDropped = outputs.artpoll->pollsDropped();
        counts.artnetIgnored = outputs.artpoll->ignored();
    }
    // The driver knows when the interface is back, also on an idle line
    // (the receiver only learns it at the next line event).
    sample.interfaceGone = connected_ && d2xx::interfaceGone(bridge_->handle());
    // Here the size and start code come from the same BridgeFrames reading as the count; otherwise
    // they are what showFrame() noted.
    if (bridge_->tapReadsAlone()) {
        sample.haveFrame = frames.read > 0;
        sample.lastFrameSize = frames.lastLength;
        sample.lastStartCode = frames.lastStartCode;
        return sample;
    }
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
    // Uses the measured time, not the nominal interval, so a late timer does not distort the
    // rates.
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
        // Only a failed attempt raises ticksWaiting_: the 60th prints "1 min", the 120th "2 min".
        // A successful one returns no lines, as connect() prints its own.
        if (!connect() && ++ticksWaiting_ % kTicksBetweenReminders == 0)
            lines.push_back(said("still waiting for " + bridge_->options().selection.name() + " (" +
                                 std::to_string(ticksWaiting_ / kTicksBetweenReminders) + " min): " + whyWaiting_));
        return lines;
    }
    for (const std::string& change : watch_.next(sampleNow())) lines.push_back(said(change));
    // An interval of 0 ends at the first test, so no summary comes.
    if (statusInterval_ > 0 && ++ticksSinceSummary_ >= statusInterval_) {
        ticksSinceSummary_ = 0;
        lines.push_back(said(takeStatusLine()));
    }
    return lines;
}

void HeadlessRun::stop()
{
    // Withdrawn first, since what connect() published holds a raw pointer to the bridge.
    web_.withdraw();
    connected_ = false;
    bridge_->stopAndJoinAll();
}

int runHeadless(BridgeOptions options, int statusInterval)
{
    // Refers into `options`, so it must not be read after the move below; `web` is copied out for
    // the same reason.
    const std::string& universe = options.universe;
    if (const auto warning = universeWarning(universe, StrToInt(universe).value_or(0)))
        std::fprintf(stderr, "dmx2kvn: %s\n", warning->c_str());
    const std::optional<WebListen> web = options.web;
    HeadlessRun run(std::move(options), statusInterval);
    // Declared after `run`, which its callback captures by reference, so it is destroyed before
    // `run` on either return.
    std::unique_ptr<WebView> webView;
    if (web && !(webView = WebView::start([&run] { return run.webSource().snapshot(); }, *web))) return 2;
    QuitOnSignal quit([](int) { QCoreApplication::exit(0); });

    QTimer tick;
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, [&run] {
        for (const std::string& line : run.tick()) std::fprintf(stderr, "%s\n", line.c_str());
    });
    run.connect();
    tick.start();
    const int status = QCoreApplication::exec();
    webView.reset();
    run.stop();
    return status;
}
