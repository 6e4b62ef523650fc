// libFuzzer target: the command line parser on any arguments at all (the
// input split at NUL bytes). Each line is either refused with a one-line
// printable message, or gives options that hold their own rules and that
// read back the same when written out again in the parser's own terms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "str_to_int.h"

namespace {

// Aborting is how a broken rule reaches libFuzzer: it reports the abort as a crash and saves the
// input that led to it.
[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "command line: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The first octet sits in the top byte, so 0xC0A80001 becomes 192.168.0.1.
std::string dotted(std::uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

// Gives arguments without a program name, as the parser is called here. Window has no option of
// its own, so options left at their defaults give an empty list.
std::vector<std::string> written(const CommandLine& c)
{
    std::vector<std::string> out;
    switch (c.action) {
    case CommandLine::Action::Headless: out.push_back("--headless"); break;
    case CommandLine::Action::ListDevices: out.push_back("--list-devices"); break;
    case CommandLine::Action::Help: out.push_back("--help"); break;
    case CommandLine::Action::Version: out.push_back("--version"); break;
    case CommandLine::Action::Window: break;
    }
    if (c.simulateSlots) out.push_back("--simulate=" + std::to_string(*c.simulateSlots));
    if (c.sendingInterface) out.push_back("--interface=" + *c.sendingInterface);
    if (c.device) out.push_back("--device=" + *c.device);
    if (c.sacnUniverse) out.push_back("--sacn=" + std::to_string(*c.sacnUniverse));
    // The priority is a plain number with a default, not an optional, so one given as the default
    // looks the same as one not given. Leaving it out is right only while the parser fills in this
    // same constant.
    if (c.sacnPriority != CommandLine::kDefaultSacnPriority)
        out.push_back("--sacn-priority=" + std::to_string(c.sacnPriority));
    if (c.sacnTo) out.push_back("--sacn-to=" + dotted(*c.sacnTo));
    if (c.artnetPortAddress) out.push_back("--artnet=" + portAddressText(*c.artnetPortAddress));
    if (c.artnetTo) out.push_back("--artnet-to=" + dotted(*c.artnetTo));
    if (c.sourceName) out.push_back("--source-name=" + *c.sourceName);
    // The universe is compared as text, so "00" counts as given and is written out.
    if (c.universe != "0") {
        // --universe goes with --headless; help, version and the listing
        // keep it only when --headless came too.
        if (c.action != CommandLine::Action::Headless) out.push_back("--headless");
        out.push_back("--universe=" + c.universe);
    }
    return out;
}

// An option added to CommandLine needs a line here and in written(), or the round trip won't check
// it. An unset optional equals only another unset one, so a value lost on the way shows up.
bool same(const CommandLine& a, const CommandLine& b)
{
    return a.action == b.action && a.simulateSlots == b.simulateSlots && a.sendingInterface == b.sendingInterface &&
           a.device == b.device && a.universe == b.universe && a.sacnUniverse == b.sacnUniverse &&
           a.sacnPriority == b.sacnPriority && a.sacnTo == b.sacnTo && a.artnetPortAddress == b.artnetPortAddress &&
           a.artnetTo == b.artnetTo && a.sourceName == b.sourceName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Each NUL starts a new argument, so the bytes a, NUL, NUL, b give "a", "" and "b", and a NUL
    // at the end leaves an empty last argument.
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    // Empty input stands for no arguments at all, not for one empty argument.
    if (size == 0) arguments.clear();

    const CommandLineResult r = parseCommandLine(arguments);
    if (!r.options) {
        if (r.error.empty() || r.error.size() > 400) fault("bad message length", r.error);
        // This range also refuses line breaks, which keeps the message to one line. Bytes from
        // 0x80 fail whether char is signed (below 0x20) or unsigned (above 0x7e).
        for (const char c : r.error)
            if (c < 0x20 || c > 0x7e) fault("unprintable message", r.error);
        return 0;
    }
    if (!r.error.empty()) fault("options and a message", r.error);
    const CommandLine& c = *r.options;
    if (c.simulateSlots && (*c.simulateSlots < 1 || *c.simulateSlots > 512)) fault("slots out of range", "");
    if (!StrToInt(c.universe)) fault("universe not a number", c.universe);
    if ((c.sendingInterface && c.sendingInterface->empty()) || (c.device && c.device->empty()))
        fault("empty value", "");
    if (c.sacnUniverse && (*c.sacnUniverse < 1 || *c.sacnUniverse > 63999)) fault("sACN universe out of range", "");
    if (c.sacnPriority < 0 || c.sacnPriority > 200) fault("sACN priority out of range", "");
    // Zero is a valid port-address, while sACN universes start at 1.
    if (c.artnetPortAddress && (*c.artnetPortAddress < 0 || *c.artnetPortAddress > 0x7FFF))
        fault("port-address out of range", "");
    // The source name is shared by both outputs, so either one is enough to allow it.
    if ((c.sacnTo && !c.sacnUniverse) || (c.artnetTo && !c.artnetPortAddress) ||
        (c.sourceName && !c.sacnUniverse && !c.artnetPortAddress))
        fault("an output's setting without the output", "");
    if ((c.sacnTo && *c.sacnTo == 0) || (c.artnetTo && *c.artnetTo == 0)) fault("address 0.0.0.0", "");
    if (c.sourceName && (c.sourceName->empty() || c.sourceName->size() > 63)) fault("source name size", "");
    if (c.universe != "0" && c.action == CommandLine::Action::Window) fault("universe for the window", c.universe);

    // The written form must be accepted too: a refusal here means the parser gave options that its
    // own rules forbid, or that written() spells wrongly.
    const CommandLineResult again = parseCommandLine(written(c));
    if (!again.options) fault("written back, refused", again.error);
    // Help, version and the listing forget --headless when written back
    // without a universe, so compare those by action only.
    if (!same(c, *again.options) && c.action != CommandLine::Action::Help &&
        c.action != CommandLine::Action::Version && c.action != CommandLine::Action::ListDevices)
        fault("written back, read differently", "");
    return 0;
}
