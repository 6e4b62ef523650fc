// A raw TCP client for the web view's tests: sends exactly the bytes a test
// gives (hostile ones too) and reads what comes back until the server closes
// or a time-out, so a test sees the server's answer byte for byte. Not an
// HTTP client: it only picks out the status code and the body after the
// first blank line. Header-only; shared by the web tests and the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace rawhttp {

class Connection {
public:
    // Connects to `address` (numeric IPv4 or IPv6) at `port`; ok() says
    // whether that worked.
    Connection(const std::string& address, int port)
    {
        sockaddr_storage where{};
        socklen_t length = 0;
        auto& v4 = reinterpret_cast<sockaddr_in&>(where);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(where);
        if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(static_cast<std::uint16_t>(port));
            length = sizeof v4;
        } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<std::uint16_t>(port));
            length = sizeof v6;
        } else {
            return;
        }
        fd_ = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&where), length) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Sends all of `bytes`; false when the server closed or refused them
    // (a server that answers early and closes may refuse the rest).
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Everything the server sends until it closes, or until `timeout`
    // passes with nothing new, or `enough` says the answer is whole.
    template <class Enough>
    std::string receive(std::chrono::milliseconds timeout, Enough enough)
    {
        std::string out;
        char buffer[16384];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                closed_ = true;
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(got));
            if (enough(out)) return out;
        }
    }
    std::string receive(std::chrono::milliseconds timeout)
    {
        return receive(timeout, [](const std::string&) { return false; });
    }
    bool closedByServer() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
};

// The status code of an answer ("HTTP/1.1 404 ..."); 0 when there is none.
inline int statusOf(const std::string& answer)
{
    if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

inline std::string bodyOf(const std::string& answer)
{
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Whether an answer has come whole: its headers and Content-Length bytes.
inline bool wholeAnswer(const std::string& answer)
{
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto at = answer.find("Content-Length: ");
    if (at == std::string::npos || at > end) return false;
    const std::size_t length = std::stoul(answer.substr(at + 16));
    return answer.size() >= end + 4 + length;
}

// One GET of `path` with Host `host` on a connection of its own.
inline std::string get(const std::string& address, int port, const std::string& path, const std::string& host,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    Connection c(address, port);
    if (!c.ok() || !c.send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"))
        return {};
    return c.receive(timeout, wholeAnswer);
}

}  // namespace rawhttp
