// Whether this process runs in the private network namespace made by
// scripts/netns-run: DMX2KVN_NETNS=1 and no interface but loopback. Every
// test and benchmark that sends datagrams checks this first and refuses to
// run otherwise. Header-only; shared by the tests and the benchmark.
#pragma once

#include <errno.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Empty inside the private namespace; otherwise why this is not one.
inline std::string whyNotPrivateNetwork()
{
    const char* marker = std::getenv("DMX2KVN_NETNS");
    if (!marker || std::string(marker) != "1") return "DMX2KVN_NETNS=1 is not set: not started by scripts/netns-run";
    struct if_nameindex* interfaces = if_nameindex();
    if (!interfaces) return "cannot list the network interfaces";
    std::string others;
    for (auto* i = interfaces; i->if_index != 0; ++i)
        if (std::string(i->if_name) != "lo") others += std::string(" ") + i->if_name;
    if_freenameindex(interfaces);
    if (!others.empty()) return "interfaces other than lo are visible:" + others;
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
