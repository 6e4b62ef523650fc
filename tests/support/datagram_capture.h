// Receives the broadcast datagrams on a socket bound to 0.0.0.0:3333 (only
// ever inside the private network namespace), with the kernel's arrival
// time of each, so that a listener's own scheduling delays do not show in
// the inter-arrival times. Header-only; shared by the tests and the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <mutex>
#include <functional>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct ReceivedDatagram {
    std::vector<std::uint8_t> bytes;
    std::string sourceAddress;
    std::uint16_t sourcePort = 0;
    std::int64_t arrivalNanos = 0;  // kernel receive time, CLOCK_REALTIME
};

class DatagramCapture {
public:
    // `bindAddress`: 0.0.0.0 takes broadcasts too; a host address (a
    // poller's own, e.g. 127.0.0.1) takes only what is sent to it, even
    // beside another socket on 0.0.0.0 and the same port.
    explicit DatagramCapture(std::uint16_t port = 3333, const char* bindAddress = "0.0.0.0")
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail("socket");
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) fail("SO_TIMESTAMPNS");
        const int buffer = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, bindAddress, &local.sin_addr);
        local.sin_port = htons(port);
        if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) fail("SO_BROADCAST");
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind");
    }

    // Also receives the multicast group `group` ("239.255.0.1") arriving on
    // the interface of index `interfaceIndex` (0: the routes' choice).
    void joinGroup(const char* group, unsigned interfaceIndex)
    {
        ip_mreqn request{};
        ::inet_pton(AF_INET, group, &request.imr_multiaddr);
        request.imr_ifindex = static_cast<int>(interfaceIndex);
        if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) fail("join group");
    }

    // Sends `bytes` from this socket to `address`:`port`.
    void sendTo(const std::vector<std::uint8_t>& bytes, const char* address, std::uint16_t port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &to.sin_addr);
        to.sin_port = htons(port);
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            fail("sendto");
    }
    ~DatagramCapture() { ::close(fd_); }
    DatagramCapture(const DatagramCapture&) = delete;
    DatagramCapture& operator=(const DatagramCapture&) = delete;

    int fd() const { return fd_; }

    // The next datagram, waiting at most `timeout`.
    std::optional<ReceivedDatagram> receive(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready <= 0) return std::nullopt;
        return receiveNow();
    }

    // The next datagram, waiting at most `timeout`; `meanwhile` runs every few
    // milliseconds until one arrives (a test's UI thread keeps handling events
    // that way, since the sender and the receiver go through it).
    template <class Meanwhile>
    std::optional<ReceivedDatagram> receive(std::chrono::milliseconds timeout, Meanwhile meanwhile)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto d = receive(std::chrono::milliseconds(5))) return d;
            meanwhile();
        }
        return std::nullopt;
    }

    // Throws away everything queued; returns how many datagrams that was.
    std::size_t drain()
    {
        std::size_t n = 0;
        while (receiveNow()) ++n;
        return n;
    }

private:
    [[noreturn]] static void fail(const char* what)
    {
        throw std::runtime_error(std::string("datagram capture: ") + what + ": " + std::strerror(errno));
    }

    std::optional<ReceivedDatagram> receiveNow()
    {
        ReceivedDatagram d;
        d.bytes.resize(65536);
        sockaddr_in from{};
        iovec io{d.bytes.data(), d.bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        if (got < 0) return std::nullopt;
        d.bytes.resize(static_cast<std::size_t>(got));
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        d.sourceAddress = address;
        d.sourcePort = ntohs(from.sin_port);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                d.arrivalNanos = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
            }
        }
        return d;
    }

    int fd_ = -1;
};

// A listener read by a thread of its own while a test steps the line, so
// that no datagram is lost to a full receive buffer however many come at
// once. `prepare` sets the listener up (joins groups) before the thread
// starts.
class BackgroundCapture {
public:
    explicit BackgroundCapture(std::uint16_t port = 3333, const std::function<void(DatagramCapture&)>& prepare = {})
        : capture_(port)
    {
        if (prepare) prepare(capture_);
        thread_ = std::thread([this] {
            while (!stop_.load())
                if (auto d = capture_.receive(std::chrono::milliseconds(20))) {
                    std::lock_guard lock(mutex_);
                    received_.push_back(std::move(*d));
                }
        });
    }
    ~BackgroundCapture()
    {
        stop_.store(true);
        thread_.join();
    }
    BackgroundCapture(const BackgroundCapture&) = delete;
    BackgroundCapture& operator=(const BackgroundCapture&) = delete;

    std::vector<ReceivedDatagram> received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    DatagramCapture capture_;
    mutable std::mutex mutex_;
    std::vector<ReceivedDatagram> received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
