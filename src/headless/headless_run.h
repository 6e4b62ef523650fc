// Headless mode: the receiver and the sender with no window and no display,
// for a machine without a screen or a service started at boot. Needs only a
// QCoreApplication (the workers' hand-offs go through its event loop).
//
// HeadlessRun holds one bridge (bridge.h), made from the command line's
// options, and is its front: the universe comes from the command line, and
// a frame is "shown" by noting its size and start code for the status
// (headless_status.h), on the receiver's own thread.
//
// connect() makes the same steps as the window's Connect: device 0 opened by
// its description, the DMX line state set, the transfers purged, then the
// receiver started at time-critical priority and the sender at normal
// priority. stop() asks both to stop, closes the interface and joins them.
//
// Thread safety: UI thread only (the thread of the QCoreApplication), except
// the BridgeFront members, which follow bridge.h.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge.h"
#include "d2xx.h"
#include "headless_status.h"
#include "web_source.h"

class KVNSendThread;
class TDmxReceiver;

class HeadlessRun : public BridgeFront {
public:
    // `statusInterval`: seconds between summaries, 0 for none.
    explicit HeadlessRun(BridgeOptions options, int statusInterval = 60);
    ~HeadlessRun() override;
    HeadlessRun(const HeadlessRun&) = delete;
    HeadlessRun& operator=(const HeadlessRun&) = delete;

    // One attempt to open the interface and start the workers; true when
    // connected (also when it already was). The first failure is said on
    // stderr, later ones by tick once a minute.
    bool connect();
    bool connected() const { return connected_; }

    // The work of one second: while not connected, an attempt to connect;
    // once connected, the lines to print (each with the "dmx2kvn: "
    // prefix) for the state changes since the tick before and, every
    // `statusInterval` ticks, the summary.
    std::vector<std::string> tick();

    // The summary for the time since the last one (or the connection),
    // without the prefix.
    std::string takeStatusLine();

    void stop();

    std::shared_ptr<TDmxReceiver> receiver() const { return bridge_->receiver(); }
    std::shared_ptr<KVNSendThread> sender() const { return bridge_->sender(); }
    const StandardOutputs& outputs() const { return bridge_->outputs(); }
    d2xx::Handle deviceHandle() const { return bridge_->handle(); }
    Bridge& bridge() { return *bridge_; }
    // What the web view reads (--web); its snapshot() may run on any thread.
    WebSource& webSource() { return web_; }

    // BridgeFront
    std::string universeText() override { return bridge_->options().universe; }
    // On the receiver's thread: headless mode shows nothing on screen.
    void showFrame(TDmxReceiver& receiver) override;
    bool showsFramesOnUiThread() const override { return false; }

private:
    StatusSample sampleNow() const;

    const int statusInterval_;
    bool connected_ = false;
    bool failureSaid_ = false;
    std::string whyWaiting_;
    int ticksWaiting_ = 0;
    int ticksSinceSummary_ = 0;
    StatusWatch watch_;
    WebSource web_;

    StatusCounts before_;
    std::chrono::steady_clock::time_point beforeTime_;
    mutable std::mutex lastFrameMutex_;  // the last frame's size and start code, one pair
    bool haveFrame_ = false;
    int lastFrameSize_ = 0;
    int lastStartCode_ = 0;

    // Made last and destroyed first: its workers use this run until they
    // are joined.
    std::unique_ptr<Bridge> bridge_;
};

// The whole headless run of one bridge: warns once when the universe is
// outside 0..255, connects at once and again every second until it can,
// prints what tick gives every second, and ends on SIGINT, SIGTERM or
// SIGHUP with the workers stopped and joined and the interface closed.
// With the options' web (--web), the web view (src/web/web_view.h) of this
// run listens there from the start; status 2 when it cannot. Returns the
// exit status, 0 after a normal end. A QCoreApplication must exist; UI
// thread.
int runHeadless(BridgeOptions options, int statusInterval);
