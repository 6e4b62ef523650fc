// The program's command line, read strictly: every argument is a known
// option with a well-formed value, or the whole line is refused with a
// one-line message saying what is wrong (the entry prints it with a pointer
// to --help, exit 2).
// Nothing here touches the machine: whether a network interface or a DMX
// interface of the given name exists is checked later, by main.
//
// Pure and Qt-free; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    std::optional<std::string> recordFile;  // --record FILE: a usbmon capture of what the interface delivers
    unsigned long long recordLimit = kDefaultRecordLimit;  // --record-limit SIZE, in bytes
    static constexpr unsigned long long kDefaultRecordLimit = 100ull * 1000 * 1000;
};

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

// Every option, one line each, after a line "usage: ...".
std::string usageText();
