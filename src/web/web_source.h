// The one place that reads a bridge's state for the web view: whoever runs
// a connection (headless mode's HeadlessRun, the window's TForm1) publishes
// its parts here once its workers run and withdraws them before it stops
// them; the web server's provider is snapshot().
//
// The parts are shared pointers, so a snapshot taken while the connection
// stops still reads live objects; every count is an atomic of its worker
// and the levels come through the receiver's lock-free FrameCopy, so the
// receiver and the sender never wait for the web side.
//
// Thread safety: publish and withdraw from the owner's thread, snapshot from
// the web server's; the mutex here is taken by those two only.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "command_line.h"
#include "d2xx.h"
#include "standard_outputs.h"
#include "web_snapshot.h"

class Bridge;
class KVNSendThread;

class WebSource {
public:
    struct Parts {
        const Bridge* bridge = nullptr;  // its frames and levels (bridge.h); it outlives what is published
        std::shared_ptr<KVNSendThread> sender;
        StandardOutputs outputs;
        d2xx::Handle handle = d2xx::INVALID_HANDLE_VALUE;
        std::string interfaceName;  // the opened interface's description
        int universe = 0;           // as the datagrams carry it
    };

    void publish(Parts parts);
    void withdraw();
    // The universe shown while no connection is published.
    void setUniverse(int universe);
    // What the bridge's selection is called ("path:1-1.4", "an FTDI interface").
    void setSelection(std::string name);

    WebSnapshot snapshot();

private:
    std::mutex mutex_;
    std::optional<Parts> parts_;
    int universe_ = 0;
    std::string selection_;
    std::uint64_t framesBefore_ = 0;
    std::chrono::steady_clock::time_point lastFrameSeen_{};
};
