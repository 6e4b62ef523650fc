// WorkerHost: what the receiver and the sender of one connection report to,
// given to each as a constructor argument: its bridge (bridge.h). There is
// no global way to it: two bridges in one process each have their own.
//
// The universe text and how a frame is shown are the program's (the
// window's KVN Universe field and grid, or headless mode's command line and
// status); the rest is the bridge's own (its receiver, its socket, its tap).
//
// Thread safety, per member: see each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class FrameFanOut;
class TDmxReceiver;

class WorkerHost {
public:
    virtual ~WorkerHost() = default;

    // The universe text, read once by each sender when it starts. UI thread.
    virtual std::string universeText() = 0;
    // The receiver of the latest connection, or none. Any thread.
    virtual std::shared_ptr<TDmxReceiver> currentReceiver() const = 0;
    // The latest connection's tap on its line (frame_fan_out.h), or none.
    // Any thread.
    virtual std::shared_ptr<FrameFanOut> currentFanOut() const = 0;
    // Sends one datagram to 255.255.255.255:3333 through the bridge's one
    // socket (made at the first send, and again after a failed one); true
    // when the network took it. Any thread: one sends at a time.
    virtual bool broadcast(const std::uint8_t* data, std::size_t size) = 0;
    // Closes that socket at the end of a sender's life. Any thread.
    virtual void releaseBroadcastSocket() = 0;
    // Shows the frame `receiver` has just read, while its frame fields hold
    // still: on the UI thread while the receiver waits in Synchronize, or,
    // for a host that shows nothing on screen, on the receiver's thread.
    virtual void showFrame(TDmxReceiver& receiver) = 0;
    // Whether showFrame needs the UI thread. A host without a window says
    // no, so the receiver never waits for the UI thread's event loop (and
    // the UI thread is not woken for every frame). Any thread; the same for
    // the host's whole life.
    virtual bool showsFramesOnUiThread() const { return true; }
    // Whether each frame's datagram goes out as the line closes it
    // (--send-on-frame) rather than every 20 ms. The same for the host's
    // whole life.
    virtual bool sendsOnFrame() const = 0;
};
