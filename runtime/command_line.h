// The program's command line, read strictly: every argument is a known
// option with a well-formed value, or the whole line is refused with a
// one-line message saying what is wrong (the entry prints it with a pointer
// to --help, exit 2).
// Nothing here touches the machine: whether a network interface or a DMX
// interface of the given name exists is checked later, by main.
//
// Pure and Qt-free; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the web view listens (--web [ADDRESS:]PORT).
struct WebListen {
    std::string address;  // numeric IPv4 or IPv6 (without brackets); empty: 127.0.0.1 and ::1
    int port = 0;         // 1..65535
    bool operator==(const WebListen&) const = default;
};

// Why `name` can be no network interface's name (Linux's own rule: 1 to
// IFNAMSIZ - 1 bytes, not "." or "..", no '/', whitespace or control
// byte), or nullopt for a name an interface may have, now or later.
std::optional<std::string> malformedInterfaceName(std::string_view name);

struct CommandLine {
    enum class Action { Window, Headless, ListDevices, Help, Version };
    Action action = Action::Window;
    std::optional<int> simulateSlots;    // --simulate[=SLOTS]: 1..512, default 512
    std::optional<std::string> sendingInterface;  // --interface NAME
    std::optional<std::string> device;   // --device SEL
    std::string universe = "0";          // --universe N (headless only), a valid number
    bool probeAll = false;               // --probe (with --list-devices only)
    int statusInterval = kDefaultStatusInterval;  // --status-interval SECONDS (headless only); 0: changes only
    static constexpr int kDefaultStatusInterval = 60;
    static constexpr int kLongestStatusInterval = 86400;
    bool sendOnFrame = false;            // --send-on-frame: each frame broadcast as soon as it is read

    // The lighting-network outputs beside the KVN datagram; none by default.
    std::optional<int> sacnUniverse;          // --sacn UNIVERSE: 1..63999
    std::optional<std::uint32_t> sacnTo;      // --sacn-to ADDRESS: unicast instead of the multicast group
    int sacnPriority = kDefaultSacnPriority;  // --sacn-priority 0..200
    static constexpr int kDefaultSacnPriority = 100;
    std::optional<int> artnetPortAddress;     // --artnet PORT-ADDRESS: 0..32767 (N:S:U accepted)
    std::optional<std::uint32_t> artnetTo;    // --artnet-to ADDRESS: unicast instead of the subnet's broadcast
    std::optional<std::string> sourceName;    // --source-name NAME: up to 63 bytes
    static constexpr std::size_t kLongestSourceName = 63;

    std::optional<WebListen> web;  // --web [ADDRESS:]PORT: the page, /status.json and /metrics

    std::optional<std::string> recordFile;  // --record FILE: a usbmon capture of what the interface delivers
    unsigned long long recordLimit = kDefaultRecordLimit;  // --record-limit SIZE, in bytes
    static constexpr unsigned long long kDefaultRecordLimit = 100ull * 1000 * 1000;
};

// "N:S:U" (net 0..127, sub-net 0..15, universe 0..15) or one number
// 0..32767, plain decimal: an Art-Net port-address. None when malformed.
std::optional<int> parsePortAddress(std::string_view text);
// "a.b.c.d", each 0..255 in plain decimal: an IPv4 address in host byte
// order. None when malformed.
std::optional<std::uint32_t> parseIpv4Address(std::string_view text);
// "N:S:U" for a port-address.
std::string portAddressText(int portAddress);

// "PORT", "a.b.c.d:PORT" or "[IPv6]:PORT" (numeric addresses only, PORT
// 1..65535): where the web view listens. None when malformed.
std::optional<WebListen> parseWebListen(std::string_view text);

// "100M", "500k", "2G" or a plain number of bytes (k, M, G: powers of
// 1000), from 4k to 1000G; nullopt for anything else.
std::optional<unsigned long long> parseByteSize(std::string_view text);

// The arguments after the program name. Either the options or, when the
// line is refused, a one-line message (without the program name).
struct CommandLineResult {
    std::optional<CommandLine> options;
    std::string error;
};

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments);

// An argument as a message may show it: control bytes and bytes beyond
// ASCII as \xNN, and a long one cut. Whatever a user typed is shown this
// way, so that it can neither break the message's one line nor drive the
// terminal.
std::string shown(std::string_view text);

// Every option, one line each, after a line "usage: ...".
std::string usageText();
