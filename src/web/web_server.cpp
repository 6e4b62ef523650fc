#include "web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "web_assets.h"
#include "web_request.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kMisdirected = 421;

constexpr auto kRateWindow = std::chrono::seconds(1);

constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string numericAddress(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    return text;
}

std::string localAddressOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return numericAddress(address);
}

}  // namespace

struct WebServer::Answer {
    unsigned status = MHD_HTTP_OK;
    const char* contentType = "text/plain; charset=utf-8";
    std::string body;                   // made for this request
    const WebAsset* asset = nullptr;    // or one of the page's files, compiled in
    bool page = false;                  // the HTML page: its content security policy
    bool allowHeader = false;           // 405: which methods are allowed
};

// One listening address: a libmicrohttpd daemon run by a thread of ours,
// and what it knows of its connections.
//
// The thread is the daemon's event loop (libmicrohttpd's external polling
// on its epoll descriptor): it waits on that descriptor and on its wake
// eventfd, then lets the daemon work (MHD_run), then closes the
// connections past their request deadline. libmicrohttpd has no deadline
// for a whole request of its own: its time-outs, the daemon's and a
// connection's, count from the last byte received, and a client trickling
// a byte a second is never idle.
//
// Why closing a connection here is safe: the connections map, every
// libmicrohttpd call and every callback are on this one thread (at stop,
// on the owner's, after this thread is joined). We only shutdown() a
// socket, never close it: libmicrohttpd sees the end of the stream and
// closes it, once. It tells us MHD_CONNECTION_NOTIFY_CLOSED, and we drop
// the entry, before it closes the socket, within the same MHD_run
// (daemon.c's MHD_cleanup_connections notifies, then closes; Debian 12's
// 0.9.75 was seen to call it with the descriptor still open). So between
// two MHD_run calls every descriptor in the map is still open and still
// that connection's: its number cannot have been reused by another socket
// of the process. A connection is shut down at most once (`closing`).
struct WebServer::Listener {
    struct Connection {
        int fd = -1;
        Clock::time_point since;  // accepted, or its request before answered
        bool whole = false;       // a whole request came in and is being answered
        bool closing = false;     // shut down by us; the daemon closes it next
        std::string localAddress;
    };

    Listener(WebServer& s, std::string a) : server(s), address(std::move(a)) {}
    ~Listener()
    {
        stop();
        if (wake >= 0) ::close(wake);
    }

    WebServer& server;
    const std::string address;
    MHD_Daemon* daemon = nullptr;
    std::unordered_map<MHD_Connection*, Connection> connections;
    // Where a request stands, kept in libmicrohttpd's per-request pointer
    // as the address of one of these: headers in, waiting for the whole
    // request; an answer is queued.
    char waiting = 0, answered = 0;
    int wake = -1;                  // eventfd: stop the loop
    bool closedDuringRun = false;   // the daemon may listen again: run it at once
    std::thread thread;

    Clock::duration deadline() const { return std::chrono::seconds(server.limits_.requestSeconds); }
    // Not a whole request within the deadline of its start.
    bool overdue(const Connection& connection, Clock::time_point now) const
    {
        return !connection.closing && !connection.whole && now - connection.since >= deadline();
    }

    void closeEarly(Connection& connection)
    {
        shutdown(connection.fd, SHUT_RDWR);
        connection.closing = true;
        server.closedEarly_.fetch_add(1, std::memory_order_relaxed);
    }

    void closeOverdue()
    {
        const auto now = Clock::now();
        for (auto& [c, connection] : connections)
            if (overdue(connection, now)) closeEarly(connection);
    }

    // How long the loop may wait: until the daemon's next time-out or the
    // next request deadline, whichever comes first; -1: for an event.
    int waitMs()
    {
        if (closedDuringRun) return 0;
        long long wait = -1;
        MHD_UNSIGNED_LONG_LONG daemonWait = 0;
        if (MHD_get_timeout(daemon, &daemonWait) == MHD_YES)
            wait = static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(daemonWait, INT_MAX));
        const auto now = Clock::now();
        for (const auto& [c, connection] : connections) {
            if (connection.closing || connection.whole) continue;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.since + deadline() - now).count();
            const long long until = std::max<long long>(left, 0);
            if (wait < 0 || until < wait) wait = until;
        }
        return static_cast<int>(std::min<long long>(wait, INT_MAX));
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "web-view");  // as top and the benchmark tell it
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        const int events = info ? info->epoll_fd : -1;
        for (;;) {
            pollfd watched[2] = {{wake, POLLIN, 0}, {events, POLLIN, 0}};
            if (::poll(watched, 2, waitMs()) < 0 && errno != EINTR) break;
            if (watched[0].revents) break;
            // At its connection limit the daemon stops listening; it
            // listens again in the next MHD_run after one has closed.
            closedDuringRun = false;
            MHD_run(daemon);
            closeOverdue();
        }
    }

    void start()
    {
        thread = std::thread([this] { run(); });
    }
    void stop()
    {
        if (thread.joinable()) {
            eventfd_write(wake, 1);
            thread.join();
        }
        if (daemon) MHD_stop_daemon(daemon);
        daemon = nullptr;
    }

    // A newcomer came: connections too slow with their request are closed,
    // then, while there are more than the limit, the one that has waited
    // longest without a whole request (the newcomer itself when every
    // other one is being answered).
    void makeRoom(MHD_Connection* newcomer)
    {
        const auto now = Clock::now();
        std::size_t open = 0;
        for (auto& [c, connection] : connections) {
            if (connection.closing) continue;
            if (c != newcomer && overdue(connection, now)) closeEarly(connection);
            else ++open;
        }
        while (open > server.limits_.connections) {
            Connection* oldest = nullptr;
            for (auto& [c, connection] : connections)
                if (c != newcomer && !connection.closing && !connection.whole &&
                    (!oldest || connection.since < oldest->since))
                    oldest = &connection;
            if (!oldest) oldest = &connections.at(newcomer);
            closeEarly(*oldest);
            --open;
            if (oldest == &connections.at(newcomer)) break;
        }
    }

    static void onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code)
    {
        auto& self = *static_cast<Listener*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self.connections.erase(c);
            self.closedDuringRun = true;
            return;
        }
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        Connection connection;
        connection.fd = info ? info->connect_fd : -1;
        connection.since = Clock::now();
        connection.localAddress = localAddressOf(connection.fd);
        self.connections[c] = std::move(connection);
        self.makeRoom(c);
    }

    static void onCompleted(void* cls, MHD_Connection* c, void**, MHD_RequestTerminationCode)
    {
        auto& self = *static_cast<Listener*>(cls);
        const auto found = self.connections.find(c);
        if (found == self.connections.end()) return;
        found->second.whole = false;  // kept alive: waiting for its next request
        found->second.since = Clock::now();
    }

    // libmicrohttpd calls this once the headers are in, again for each
    // piece of a body, and once more when the request is whole. A served
    // request is answered at that last call: an answer queued before would
    // make libmicrohttpd close the connection after it (it cannot know what
    // is left of the request), and a viewer polling the state would connect
    // again for every answer. A method we refuse is answered at once, and
    // its connection closed after the answer, without reading its body.
    static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                const char*, std::size_t* uploadSize, void** requestContext)
    {
        auto& self = *static_cast<Listener*>(cls);
        if (*requestContext == &self.answered || *uploadSize != 0) {
            // A body, before the request is whole or after an answer was
            // queued: read and ignored.
            *uploadSize = 0;
            return MHD_YES;
        }
        const bool first = *requestContext == nullptr;
        *requestContext = &self.waiting;
        if (first && methodAllowed(method)) return MHD_YES;
        *requestContext = &self.answered;
        const auto found = self.connections.find(c);
        std::string localAddress;
        if (found != self.connections.end()) {
            found->second.whole = true;
            localAddress = found->second.localAddress;
        }

        Answer answer;
        const int headers = MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr);
        const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (!methodAllowed(method)) {
            answer = self.server.answer(method, url);
        } else if (headers < 0 || static_cast<unsigned>(headers) > self.server.limits_.headers) {
            answer.status = MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
            answer.body = "too many header fields\n";
        } else if (!hostAllowed(host ? std::optional<std::string_view>(host) : std::nullopt, localAddress)) {
            answer.status = kMisdirected;
            answer.body = "this bridge answers to its own address or localhost only\n";
        } else {
            answer = self.server.answer(method, url);
        }
        return queue(c, answer);
    }

    static MHD_Result queue(MHD_Connection* c, const Answer& answer)
    {
        MHD_Response* response =
            answer.asset ? MHD_create_response_from_buffer(answer.asset->size, const_cast<char*>(answer.asset->data),
                                                           MHD_RESPMEM_PERSISTENT)
                         : MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
        if (!response) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(response, "X-Frame-Options", "DENY");
        if (answer.page) MHD_add_response_header(response, "Content-Security-Policy", kPagePolicy);
        if (answer.allowHeader) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        const MHD_Result queued = MHD_queue_response(c, answer.status, response);
        MHD_destroy_response(response);
        return queued;
    }
};

WebServer::WebServer(Provider provider) : WebServer(std::move(provider), Limits{}) {}

WebServer::WebServer(Provider provider, Limits limits) : provider_(std::move(provider)), limits_(limits) {}

WebServer::~WebServer() { stop(); }

bool WebServer::start(const std::string& address, int port, std::string& error)
{
    stop();
    if (port < 0 || port > 65535) {
        error = "port " + std::to_string(port) + " is out of range";
        return false;
    }
    const bool loopback = address.empty();
    const std::vector<std::string> addresses = loopback ? std::vector<std::string>{"127.0.0.1", "::1"}
                                                        : std::vector<std::string>{address};
    for (const std::string& text : addresses) {
        sockaddr_storage where{};
        unsigned flags = MHD_USE_EPOLL;  // run by the listener's own thread
        auto& v4 = reinterpret_cast<sockaddr_in&>(where);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(where);
        if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(static_cast<std::uint16_t>(port));
        } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<std::uint16_t>(port));
            flags |= MHD_USE_IPv6;
        } else {
            error = "\"" + text + "\" is not a numeric IPv4 or IPv6 address";
            stop();
            return false;
        }
        auto listener = std::make_unique<Listener>(*this, text);
        listener->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (listener->wake < 0) {
            error = std::string("no eventfd for the web view: ") + std::strerror(errno);
            stop();
            return false;
        }
        // The daemon's own limit leaves room for newcomers while the
        // connections closed for them are still being closed.
        listener->daemon = MHD_start_daemon(
            flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &Listener::onRequest, listener.get(),
            MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&where),
            MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits_.connections * 2 + 8),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.requestBytes,
            MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleSeconds,
            MHD_OPTION_NOTIFY_CONNECTION, &Listener::onConnection, listener.get(),
            MHD_OPTION_NOTIFY_COMPLETED, &Listener::onCompleted, listener.get(),
            MHD_OPTION_STRICT_FOR_CLIENT, 1,
            MHD_OPTION_END);
        if (!listener->daemon) {
            // ::1 is left out on a machine without IPv6 when 127.0.0.1 works.
            if (loopback && text == "::1" && !listeners_.empty()) continue;
            error = "cannot listen on " + (text.find(':') != std::string::npos ? "[" + text + "]" : text) + ":" +
                    std::to_string(port) + " (in use, or no such address here)";
            stop();
            return false;
        }
        listener->start();
        listeners_.push_back(std::move(listener));
    }
    return true;
}

void WebServer::stop()
{
    for (auto& listener : listeners_) listener->stop();
    listeners_.clear();
}

std::vector<std::string> WebServer::listening() const
{
    std::vector<std::string> out;
    for (const auto& listener : listeners_) {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(listener->daemon, MHD_DAEMON_INFO_BIND_PORT);
        const std::string port = info ? std::to_string(info->port) : "?";
        const bool v6 = listener->address.find(':') != std::string::npos;
        out.push_back((v6 ? "[" + listener->address + "]" : listener->address) + ":" + port);
    }
    return out;
}

void WebServer::refresh(WebSnapshot& snapshot, WebRates& rates)
{
    std::lock_guard lock(snapshotMutex_);
    const auto now = Clock::now();
    if (!haveSnapshot_ || now - takenAt_ >= kSnapshotEvery) {
        snapshot_ = provider_();
        takenAt_ = now;
        // A count smaller than before is a new connection: rates start again.
        if (!haveSnapshot_ || snapshot_.frames < rateFrames_ || snapshot_.kvnSent < rateSent_) {
            rates_ = {};
            rateFrames_ = snapshot_.frames;
            rateSent_ = snapshot_.kvnSent;
            rateSince_ = now;
        } else if (now - rateSince_ >= kRateWindow) {
            const double seconds = std::chrono::duration<double>(now - rateSince_).count();
            rates_.known = true;
            rates_.framesPerSecond = static_cast<double>(snapshot_.frames - rateFrames_) / seconds;
            rates_.kvnPerSecond = static_cast<double>(snapshot_.kvnSent - rateSent_) / seconds;
            rateFrames_ = snapshot_.frames;
            rateSent_ = snapshot_.kvnSent;
            rateSince_ = now;
        }
        haveSnapshot_ = true;
    }
    snapshot = snapshot_;
    rates = rates_;
}

WebServer::Answer WebServer::answer(std::string_view method, std::string_view path)
{
    Answer answer;
    if (!methodAllowed(method)) {
        answer.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        answer.body = "read only: GET and HEAD\n";
        answer.allowHeader = true;
        return answer;
    }
    const auto route = routeOf(path);
    if (!route) {
        answer.status = MHD_HTTP_NOT_FOUND;
        answer.body = "not found: the page is /, the state /status.json, the metrics /metrics\n";
        return answer;
    }
    switch (*route) {
    case WebRoute::Page:
        answer.asset = &kWebPage;
        answer.contentType = "text/html; charset=utf-8";
        answer.page = true;
        return answer;
    case WebRoute::Script:
        answer.asset = &kWebScript;
        answer.contentType = "text/javascript; charset=utf-8";
        return answer;
    case WebRoute::Style:
        answer.asset = &kWebStyle;
        answer.contentType = "text/css; charset=utf-8";
        return answer;
    case WebRoute::Metrics:
    case WebRoute::Status: {
        WebSnapshot snapshot;
        WebRates rates;
        refresh(snapshot, rates);
        if (*route == WebRoute::Metrics) {
            answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
            answer.body = metricsText(snapshot);
        } else {
            answer.contentType = "application/json";
            answer.body = statusJson(snapshot, rates);
        }
        return answer;
    }
    }
    return answer;
}
