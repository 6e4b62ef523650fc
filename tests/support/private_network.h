// Whether this process runs in the private network namespace made by
// scripts/netns-run: DMX2KVN_NETNS=1 and no interface but loopback, or, under
// netns-run --lan, besides loopback only the veth links it made
// (DMX2KVN_NETNS_LAN), addressed from the documentation ranges alone. Every
// test and benchmark that sends datagrams checks this first and refuses to
// run otherwise. Header-only; shared by the tests and the benchmark.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace private_network_detail {

// 192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24: never routed anywhere.
inline bool isDocumentationAddress(in_addr address)
{
    const std::uint32_t a = ntohl(address.s_addr);
    return (a >> 8) == 0xC00002 || (a >> 8) == 0xC63364 || (a >> 8) == 0xCB0071;
}

// Why an IPv4 address on the test links is not a documentation address;
// empty when all are.
inline std::string lanAddressProblems(const std::set<std::string>& lan)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "cannot read the interface addresses";
    std::string problems;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !lan.count(i->ifa_name)) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (!isDocumentationAddress(address)) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address, text, sizeof text);
            problems += std::string(" ") + i->ifa_name + " has " + text;
        }
    }
    freeifaddrs(list);
    return problems;
}

}  // namespace private_network_detail

// Empty inside the private namespace; otherwise why this is not one.
inline std::string whyNotPrivateNetwork()
{
    const char* marker = std::getenv("DMX2KVN_NETNS");
    if (!marker || std::string(marker) != "1") return "DMX2KVN_NETNS=1 is not set: not started by scripts/netns-run";
    std::set<std::string> lan;
    if (const char* names = std::getenv("DMX2KVN_NETNS_LAN")) {
        std::istringstream words(names);
        for (std::string name; words >> name;) lan.insert(name);
    }
    struct if_nameindex* interfaces = if_nameindex();
    if (!interfaces) return "cannot list the network interfaces";
    std::string others;
    for (auto* i = interfaces; i->if_index != 0; ++i)
        if (std::string(i->if_name) != "lo" && !lan.count(i->if_name)) others += std::string(" ") + i->if_name;
    if_freenameindex(interfaces);
    if (!others.empty()) return "interfaces other than lo are visible:" + others;
    const std::string problems = private_network_detail::lanAddressProblems(lan);
    if (!problems.empty()) return "test links with addresses outside the documentation ranges:" + problems;
    return {};
}

// Ends the process at once, loudly and with netns-run's own refusal status,
// outside the private namespace: nothing runs, nothing is sent. _Exit, not
// exit: no half-built test state is torn down on the way out.
inline void requirePrivateNetwork()
{
    if (const std::string why = whyNotPrivateNetwork(); !why.empty()) {
        std::fprintf(stderr, "%s: sends datagrams, refusing to run: %s (start it through scripts/netns-run)\n",
                     program_invocation_short_name, why.c_str());
        std::_Exit(97);
    }
}
