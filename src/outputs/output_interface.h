// The network interface a lighting-network output sends from: the one
// named by --interface, or else the first IPv4 interface that is up and
// not loopback. Looked up again at most once a second, so a cable plugged
// in (or an address given) during a show is used. None while there is no
// such interface: a named one is then waited for (its datagrams dropped),
// an unnamed one leaves the choice to the routes.
//
// One object per thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ipv4_interfaces.h"

class OutputInterface {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kLifetime = std::chrono::seconds(1);

    explicit OutputInterface(std::optional<std::string> name) : name_(std::move(name)) {}

    const std::optional<Ipv4Interface>& current()
    {
        const auto now = Clock::now();
        if (!readAt_ || now - *readAt_ >= kLifetime) {
            interface_ = findIpv4Interface(name_);
            readAt_ = now;
        }
        return interface_;
    }

    bool named() const { return name_.has_value(); }

private:
    const std::optional<std::string> name_;
    std::optional<Ipv4Interface> interface_;
    std::optional<Clock::time_point> readAt_;
};
