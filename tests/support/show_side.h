// The show side of the veth show network that scripts/netns-run --lan makes:
// a second private namespace with lan0p (192.0.2.20) and lan1p
// (198.51.100.20), linked to this namespace's lan0 (192.0.2.10) and lan1
// (198.51.100.10). A listener made there receives what crosses the links;
// the source address of each datagram tells which link it came over.
// Header-only; shared by the tests that need a show network.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "datagram_capture.h"

inline const std::string kLan0Source = "192.0.2.10";
inline const std::string kLan1Source = "198.51.100.10";

// A listener on 0.0.0.0:`port` in the show side's namespace, joined to
// `group` on the show side's `link` ("lan0p") when one is given. Only this
// thread enters the namespace, for as long as it takes to make the socket;
// a test not started by netns-run --lan fails here.
inline std::unique_ptr<DatagramCapture> captureOnShowSide(std::uint16_t port = 3333, const char* group = nullptr,
                                                          const char* link = nullptr)
{
    const char* showSide = std::getenv("DMX2KVN_LAN_PEER");
    if (!showSide) throw std::runtime_error("DMX2KVN_LAN_PEER is not set: not started by netns-run --lan");
    const int there = ::open(showSide, O_RDONLY | O_CLOEXEC);
    const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (there < 0 || here < 0 || ::setns(there, CLONE_NEWNET) != 0)
        throw std::runtime_error("cannot enter the show side's namespace");
    std::unique_ptr<DatagramCapture> capture;
    std::string failed;
    try {
        capture = std::make_unique<DatagramCapture>(port);
        if (group) capture->joinGroup(group, link ? ::if_nametoindex(link) : 0);
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (::setns(here, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
    ::close(there);
    ::close(here);
    if (!capture) throw std::runtime_error(failed);
    return capture;
}
