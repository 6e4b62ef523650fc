// The machine's IPv4 network interfaces as the lighting-network outputs
// need them: which one to send from, its address and its broadcast address.
//
// Addresses in host byte order. Reads getifaddrs at each call; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Ipv4Interface {
    std::string name;
    unsigned index = 0;
    std::uint32_t address = 0;
    std::optional<std::uint32_t> broadcast;  // none on a link without one (veth added without "brd +")
    bool loopback = false;
};

// Every interface that is up, once per IPv4 address it has, in the
// system's order.
std::vector<Ipv4Interface> ipv4Interfaces();

// The interface named `name` when it is up with an IPv4 address; without a
// name, the first such interface that is not loopback. None otherwise.
std::optional<Ipv4Interface> findIpv4Interface(const std::optional<std::string>& name);

// The address this machine sends from toward `remote` (the routes' choice);
// none when there is no route.
std::optional<std::uint32_t> localAddressToward(std::uint32_t remote);

// "a.b.c.d" for a host byte order address, and back (none when malformed).
std::string dottedQuad(std::uint32_t address);
std::optional<std::uint32_t> parseDottedQuad(const std::string& text);
