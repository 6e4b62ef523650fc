// The web view of one bridge: an HTTP server (GNU libmicrohttpd) on a
// thread of its own per listening address that answers
//   /             the page (web_assets.h), which polls /status.json
//   /status.json  the state as JSON (web_render.h)
//   /metrics      the Prometheus text format
// and nothing else: other paths 404, other methods than GET and HEAD 405, a
// Host header naming neither localhost nor the address a connection came in
// on 421 (web_request.h). Nothing it receives reaches the bridge.
//
// The bridge is read only through the provider it is given, called on the
// server's thread, at most once every kSnapshotEvery whatever the number of
// viewers: every request in between gets the same, newest, snapshot.
//
// Bounds: a request's line and headers fit in Limits::requestBytes (more:
// 414 or 431), at most Limits::headers headers (431); at most
// Limits::connections connections per listening address, and when a
// newcomer finds them all taken, the connection that has waited longest
// without sending a whole request is closed for it (a hundred clients
// trickling a byte a second cannot lock viewers out); a connection that has
// sent nothing for Limits::idleSeconds is closed (libmicrohttpd's time-out),
// and so is one that has not sent a whole request within
// Limits::requestSeconds of being accepted or of its previous answer (kept
// alive), newcomer or not: each listening address's thread runs the
// daemon's event loop itself and wakes for the next deadline (within a few
// milliseconds of it, on an unloaded machine).
//
// Thread safety: start and stop from one thread (the owner's); everything a
// listening address knows of its connections, and libmicrohttpd's
// callbacks, stay on that address's thread (and on the owner's in stop,
// after that thread is joined); the provider runs on the server's threads,
// never two at once; connectionsClosedEarly from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web_render.h"
#include "web_snapshot.h"

class WebServer {
public:
    using Provider = std::function<WebSnapshot()>;
    static constexpr auto kSnapshotEvery = std::chrono::milliseconds(50);

    struct Limits {
        unsigned connections = 32;
        std::size_t requestBytes = 8192;
        unsigned headers = 64;
        unsigned idleSeconds = 10;
        unsigned requestSeconds = 10;
    };

    explicit WebServer(Provider provider);
    WebServer(Provider provider, Limits limits);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on `address` (numeric IPv4 or IPv6; empty: 127.0.0.1 and, when
    // the machine has it, ::1) at `port`. False, with why, when it cannot.
    bool start(const std::string& address, int port, std::string& error);
    // Closes every connection and joins the server's threads.
    void stop();

    // Where it listens, one "ADDRESS:PORT" each ("[::1]:8080").
    std::vector<std::string> listening() const;

    // Connections closed to make room for a newcomer or for taking too long.
    std::uint64_t connectionsClosedEarly() const { return closedEarly_.load(std::memory_order_relaxed); }

private:
    struct Listener;
    struct Answer;
    friend struct Listener;

    Answer answer(std::string_view method, std::string_view path);
    // The newest snapshot, taken again when older than kSnapshotEvery.
    void refresh(WebSnapshot& snapshot, WebRates& rates);

    const Provider provider_;
    const Limits limits_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::atomic<std::uint64_t> closedEarly_{0};

    std::mutex snapshotMutex_;  // the web side's own; the bridge never takes it
    bool haveSnapshot_ = false;
    WebSnapshot snapshot_;
    std::chrono::steady_clock::time_point takenAt_;
    WebRates rates_;
    std::uint64_t rateFrames_ = 0, rateSent_ = 0;
    std::chrono::steady_clock::time_point rateSince_;
};
