// WorkerHost: what the receiver and the sender need from the program that
// runs them, and the one global through which they reach it (Host).
//
// The window (TForm1) is the host of the window program: the universe is the
// text of its KVN Universe field, the socket is its SendWSocket, and a frame
// is shown by the receiver's ShowFrame writing its Start Code, Frame Size and
// grid. Headless mode (headless_run.h) plugs in a host of its own: the
// universe from the command line, a socket of its own, and a frame "shown"
// by noting its size and start code for the status line.
//
// Thread safety, per member: see each. Host is set on the UI thread before
// any worker starts and cleared after every worker has been joined.
#pragma once

#include <memory>
#include <string>

class TDmxReceiver;
class UdpBroadcastSocket;

class WorkerHost {
public:
    virtual ~WorkerHost() = default;

    // The universe text, read once by each sender when it starts. UI thread.
    virtual std::string universeText() = 0;
    // The receiver of the latest connection, or none. Any thread.
    virtual std::shared_ptr<TDmxReceiver> currentReceiver() const = 0;
    // The socket the datagrams go through. Sender thread, under the sender's
    // own lock (one sender at a time uses it).
    virtual UdpBroadcastSocket& broadcastSocket() = 0;
    // Shows the frame `receiver` has just read, while its frame fields hold
    // still: on the UI thread while the receiver waits in Synchronize, or,
    // for a host that shows nothing on screen, on the receiver's thread.
    virtual void showFrame(TDmxReceiver& receiver) = 0;
    // Whether showFrame needs the UI thread. A host without a window says
    // no, so the receiver never waits for the UI thread's event loop (and
    // the UI thread is not woken for every frame). Any thread; the same for
    // the host's whole life.
    virtual bool showsFramesOnUiThread() const { return true; }
};

extern WorkerHost* Host;
