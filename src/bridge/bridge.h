// Bridge: one connection from a DMX interface to the lighting network, made
// from one options value (bridge_options.h). It owns everything that
// connection has: its selection (which interface is ours, at Connect and at
// every recovery), the handle, the receiver (TDmxReceiver), the KVN sender
// (KVNSendThread, also its one timer), its tap on the line with the sACN and
// Art-Net outputs (frame_fan_out.h), its broadcast socket (pinned to its
// --interface) and the counters its status reads. Its workers report to it
// (worker_host.h); it asks the program that runs it (BridgeFront: the
// window's TForm1, or headless mode's HeadlessRun) only for the universe
// text and for showing a frame.
//
// Per frame: the line's thread closes the frame and hands it to the tap,
// which sends the send-on-frame datagram and the outputs' packets at once;
// the receiver then reads it through the driver calls, keeps frameCopy and
// has it shown; the sender broadcasts frameCopy every 20 ms (without
// --send-on-frame) and does every repeat.
//
// The steps of a Connect: open() (device 0 of the selection's list, opened
// by its description, the DMX line state, a purge), then startReceiver()
// and startSender(). stop() is a Disconnect: the workers asked to stop, the
// outputs' streams ended, the interface closed; it does not wait. Threads of
// earlier connections are kept until they end; stopAndJoinAll() (and the
// destructor) waits for every one.
//
// Thread safety: the UI thread (the one that made the bridge), except the
// WorkerHost members, which follow worker_host.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_options.h"
#include "d2xx.h"
#include "dmx_link.h"
#include "udp_broadcast_socket.h"
#include "worker_host.h"

class FrameFanOut;
class KVNSendThread;
class TDmxReceiver;
class TThread;
struct StandardOutputs;

// A connection's frames as its status reads them: the receiver's counts, or
// the tap's where the tap alone reads the line (lastLength and
// lastStartCode then come from the tap; otherwise they are the front's to
// note in showFrame, and stay 0 here).
struct BridgeFrames {
    std::uint64_t read = 0;
    std::uint64_t otherStartCodes = 0;
    int lastLength = 0;
    int lastStartCode = 0;
};

// What a bridge asks of the program that runs it.
class BridgeFront {
public:
    virtual ~BridgeFront() = default;
    // The universe text, read once by each sender when it starts. UI thread.
    virtual std::string universeText() = 0;
    // See WorkerHost::showFrame and showsFramesOnUiThread.
    virtual void showFrame(TDmxReceiver& receiver) = 0;
    virtual bool showsFramesOnUiThread() const { return true; }
};

class Bridge : public WorkerHost {
public:
    Bridge(BridgeOptions options, BridgeFront& front);
    ~Bridge() override;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const BridgeOptions& options() const { return options_; }

    // The opening steps of a Connect (dmx_link.h) on this bridge's
    // selection; when Opened, the handle is this bridge's until stop().
    DmxLinkOpen open();
    // The receiver on the open handle, at time-critical priority, after the
    // tap is on the line with this connection's outputs. None where the tap
    // reads the line alone (headless mode with --send-on-frame).
    std::shared_ptr<TDmxReceiver> startReceiver();
    // Whether the tap reads the line alone, with no receiver.
    bool tapReadsAlone() const;
    // The KVN sender (and the bridge's timer), at normal priority.
    std::shared_ptr<KVNSendThread> startSender();
    // Disconnect: the workers asked to stop, the outputs' streams ended, the
    // tap off the line and the interface closed. Returns at once.
    void stop();
    // stop(), then waits for every worker of every connection to end.
    void stopAndJoinAll();

    bool connected() const { return connected_; }
    d2xx::Handle handle() const { return handle_; }
    std::shared_ptr<TDmxReceiver> receiver() const { return currentReceiver(); }
    std::shared_ptr<KVNSendThread> sender() const { return sender_; }
    // This connection's outputs (none on before the first Connect).
    const StandardOutputs& outputs() const;
    // This connection's frames so far, and the last start code 0 frame's
    // levels. Any thread.
    BridgeFrames frames() const;
    std::array<std::uint8_t, 512> levels() const;

    // WorkerHost
    std::string universeText() override;
    std::shared_ptr<TDmxReceiver> currentReceiver() const override;
    std::shared_ptr<FrameFanOut> currentFanOut() const override;
    bool broadcast(const std::uint8_t* data, std::size_t size) override;
    void releaseBroadcastSocket() override;
    void showFrame(TDmxReceiver& receiver) override;
    bool showsFramesOnUiThread() const override;
    bool sendsOnFrame() const override { return options_.sendOnFrame; }

private:
    void retire(std::shared_ptr<TThread> thread);

    const BridgeOptions options_;
    BridgeFront& front_;

    std::mutex socketMutex_;  // one datagram at a time through socket_
    UdpBroadcastSocket socket_;

    mutable std::mutex workersMutex_;  // guards receiver_ and fanOut_ for the workers' threads
    std::shared_ptr<TDmxReceiver> receiver_;
    std::shared_ptr<FrameFanOut> fanOut_;
    std::shared_ptr<KVNSendThread> sender_;
    std::vector<std::shared_ptr<TThread>> retired_;
    d2xx::Handle handle_ = d2xx::INVALID_HANDLE_VALUE;
    bool connected_ = false;
};
