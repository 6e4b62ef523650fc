/*
 * Turns the program's arguments into a CommandLine, or into one message saying why they are
 * refused. Parser walks the arguments once: takeArgument() splits name from value and looks the
 * name up in kOptions, then apply() and applyOutput() check the value and store it in line_. Flags
 * such as --headless leave only their name in seen_; finish(), run after the last argument, reads
 * those names to refuse combinations that do not fit and to choose the action, so options may come
 * in any order. The first refusal ends the parse. The value parsers behind the class work on text
 * alone and return nullopt when it is malformed.
 */
#include "command_line.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <arpa/inet.h>
#include <net/if.h>

#include "str_to_int.h"

// Returns the reason a name cannot be an interface's, or nullopt when its form is acceptable. It
// looks at the text only, so an accepted name may still belong to no interface on this machine.
std::optional<std::string> malformedInterfaceName(std::string_view name)
{
    if (name.empty()) return "no name";
    // IFNAMSIZ counts the terminating zero, so a name of exactly that many bytes is already too
    // long.
    if (name.size() >= IFNAMSIZ)
        return "longer than a network interface's name can be (" + std::to_string(IFNAMSIZ - 1) + " bytes)";
    if (name == "." || name == "..") return "not a network interface's name";
    for (const char c : name) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control
        // character below; as unsigned it is accepted.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/') return "a network interface's name has no '/'";
        if (byte <= 0x20 || byte == 0x7F) return "a network interface's name has no space or control character";
    }
    return std::nullopt;
}

namespace {

constexpr int kMaxSlots = 512;

// At most one of the two flags is set in an entry. With neither, the option refuses a value, even
// an empty one as in "--headless=".
struct Option {
    std::string_view name;
    bool takesValue;     // --name VALUE or --name=VALUE
    bool valueOptional;  // only --name=VALUE, and --name alone
};

// An entry that takes a value also needs a branch in apply() or applyOutput(), since a value that
// no branch handles is dropped without a message, and a text in valueName() for the message about
// a forgotten value.
constexpr Option kOptions[] = {
    {"--simulate", false, true},  {"--interface", true, false}, {"--headless", false, false},
    {"--universe", true, false},  {"--device", true, false},    {"--list-devices", false, false},
    {"--help", false, false},     {"-h", false, false},         {"--version", false, false},
    {"--probe", false, false},    {"--status-interval", true, false}, {"--send-on-frame", false, false},
    {"--sacn", true, false},      {"--sacn-to", true, false},   {"--sacn-priority", true, false},
    {"--artnet", true, false},    {"--artnet-to", true, false}, {"--source-name", true, false},
    {"--record", true, false},    {"--record-limit", true, false}, {"--web", true, false},
};

const Option* findOption(std::string_view name)
{
    // Names match whole and with case: "--head" is not taken as short for "--headless".
    for (const Option& o : kOptions)
        if (o.name == name) return &o;
    return nullptr;
}

// A number from `lowest` to `highest` in plain decimal digits, nothing else.
std::optional<int> decimalIn(std::string_view text, int lowest, int highest)
{
    // Nine digits at most keep n within int: 999999999 is below 2147483647, so the loop cannot
    // overflow. Leading zeros pass, so "007" is 7; callers that mind them check for themselves.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < lowest || n > highest) return std::nullopt;
    return n;
}

}  // namespace

// Makes text from the user fit for a one-line message: bytes outside printable ASCII become \x and
// two hex digits, so an escape byte shows as \x1b and cannot act on the terminal. Non-ASCII
// letters are escaped byte by byte as well.
std::string shown(std::string_view text)
{
    static const char* hex = "0123456789abcdef";
    std::string out;
    // The limit counts input bytes, before escaping, so the result can grow to 256 characters plus
    // the dots.
    for (const char c : text.substr(0, 64)) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    if (text.size() > 64) out += "...";
    return out;
}

namespace {

// Good for one run() only, since line_, seen_ and error_ are not reset. It keeps a reference to
// the arguments, which must outlive it.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    CommandLineResult run()
    {
        // The index is a member because takeArgument() moves it on when an option's value is the
        // next argument. On a refusal the half-filled line_ is not handed out.
        for (i_ = 0; i_ < arguments_.size(); ++i_) {
            if (!takeArgument(arguments_[i_])) return {std::nullopt, error_};
        }
        if (!finish()) return {std::nullopt, error_};
        return {line_, {}};
    }

private:
    // Returns false so that a caller can store the message and report failure in one return
    // statement.
    bool refuse(std::string message)
    {
        error_ = std::move(message);
        return false;
    }

    bool takeArgument(std::string_view argument)
    {
        // The length test comes first so that an empty argument is not indexed; a lone "-" is
        // refused here too.
        if (argument.size() < 2 || argument[0] != '-')
            return refuse("unexpected argument \"" + shown(argument) + "\": dmx2kvn takes options only");
        // Only the first '=' splits, so a value may contain more of them: "--record=a=b" gives the
        // value "a=b". Without one, find() returns npos and substr() takes the whole argument as
        // the name.
        const auto equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        const Option* option = findOption(name);
        if (!option) return refuse("unknown option \"" + shown(name) + "\"");
        const std::string optionName(option->name);
        // "-h" is entered as "--help", so giving both counts as a repeat and finish() needs to ask
        // for one name only.
        if (!seen_.insert(optionName == "-h" ? "--help" : optionName).second)
            return refuse(optionName + " is given more than once");

        std::optional<std::string> value;
        if (equals != std::string_view::npos) {
            if (!option->takesValue && !option->valueOptional)
                return refuse(optionName + " takes no value");
            // A value after '=' is taken as it stands, even when empty or starting with "--"; this
            // is how a device whose name starts with "--" can be given.
            value = std::string(argument.substr(equals + 1));
        } else if (option->takesValue) {
            // "--device --headless" is a forgotten value, not a device named
            // "--headless"; "--universe -1" is a value.
            if (i_ + 1 >= arguments_.size() || arguments_[i_ + 1].starts_with("--"))
                return refuse(optionName + " needs a value (" + valueName(name) + ")");
            // Moves past the value, so that run() does not read it as an option of its own.
            value = arguments_[++i_];
        }
        return apply(optionName, value);
    }

    static std::string valueName(std::string_view option)
    {
        if (option == "--interface") return "the name of a network interface";
        if (option == "--universe") return "a universe number";
        if (option == "--status-interval") return "seconds between status summaries";
        if (option == "--sacn") return "a universe from 1 to 63999";
        if (option == "--artnet") return "a port-address: 0..32767 or NET:SUBNET:UNIVERSE";
        if (option == "--sacn-to" || option == "--artnet-to") return "an IPv4 address";
        if (option == "--sacn-priority") return "a priority from 0 to 200";
        if (option == "--source-name") return "a name";
        if (option == "--record") return "the capture file to write";
        if (option == "--record-limit") return "a size such as 100M";
        if (option == "--web") return "[ADDRESS:]PORT, such as 8080 or 192.0.2.10:8080";
        if (option == "--device") return "an interface: serial:XXXX, path:BUS-PORTS, tty:PATH or a description";
        return "a value";
    }

    // Stores one option's value in line_. The branches for options that take a value dereference
    // it unchecked, relying on takeArgument() to have refused the option when the value was
    // missing; only --simulate can arrive here with or without one.
    bool apply(const std::string& name, const std::optional<std::string>& value)
    {
        if (name == "--simulate") {
            // The full 512 slots apply to a bare --simulate; with "=", the number must be valid,
            // so "--simulate=" is refused and does not fall back to 512.
            line_.simulateSlots = kMaxSlots;
            if (value) {
                line_.simulateSlots = decimalIn(*value, 1, kMaxSlots);
                if (!line_.simulateSlots)
                    return refuse("--simulate=SLOTS takes a number of slots from 1 to 512, not \"" + shown(*value) +
                                  "\"");
            }
        } else if (name == "--interface") {
            if (value->empty()) return refuse("--interface takes the name of a network interface");
            if (const auto why = malformedInterfaceName(*value))
                return refuse("--interface \"" + shown(*value) + "\": " + *why);
            line_.sendingInterface = *value;
        } else if (name == "--device") {
            if (value->empty()) return refuse("--device needs " + valueName(name));
            line_.device = *value;
        } else if (name == "--universe") {
            // Only tests that the text converts. The text itself is stored, and its size is not
            // limited here: the help promises that a number beyond 255 is sent as its low 8 bits,
            // with a warning.
            if (!StrToInt(*value))
                return refuse("--universe: \"" + shown(*value) + "\" is not a number (decimal, or hexadecimal after $ or 0x)");
            line_.universe = *value;
        } else if (name == "--record") {
            if (value->empty()) return refuse("--record needs " + valueName(name));
            line_.recordFile = *value;
        } else if (name == "--record-limit") {
            const auto limit = parseByteSize(*value);
            if (!limit)
                return refuse("--record-limit takes a size from 4k to 1000G (such as 100M), not \"" + shown(*value) +
                              "\"");
            line_.recordLimit = *limit;
        } else if (name == "--web") {
            // Assigned before it is tested, which is harmless because a refusal discards line_ as
            // a whole.
            line_.web = parseWebListen(*value);
            if (!line_.web)
                return refuse("--web takes " + valueName(name) + " (a numeric address, [v6] in brackets; port 1..65535), not \"" +
                              shown(*value) + "\"");
        } else if (name == "--status-interval") {
            const auto seconds = decimalIn(*value, 0, CommandLine::kLongestStatusInterval);
            if (!seconds)
                return refuse("--status-interval takes whole seconds from 0 (changes only) to " +
                              std::to_string(CommandLine::kLongestStatusInterval) + ", not \"" + shown(*value) + "\"");
            line_.statusInterval = *seconds;
        } else if (value) {
            // Flags without a value skip this branch and need no work here: takeArgument() has
            // already noted their names in seen_ for finish().
            return applyOutput(name, *value);
        }
        return true;
    }

    bool applyOutput(const std::string& name, const std::string& value)
    {
        const std::string given = "\"" + shown(value) + "\"";
        if (name == "--sacn") {
            line_.sacnUniverse = decimalIn(value, 1, 63999);
            if (!line_.sacnUniverse) return refuse("--sacn takes " + valueName(name) + ", not " + given);
        } else if (name == "--sacn-priority") {
            const auto priority = decimalIn(value, 0, 200);
            if (!priority) return refuse("--sacn-priority takes " + valueName(name) + ", not " + given);
            line_.sacnPriority = *priority;
        } else if (name == "--artnet") {
            line_.artnetPortAddress = parsePortAddress(value);
            if (!line_.artnetPortAddress) return refuse("--artnet takes " + valueName(name) + ", not " + given);
        } else if (name == "--sacn-to" || name == "--artnet-to") {
            const auto address = parseIpv4Address(value);
            if (!address || *address == 0) return refuse(name + " takes an IPv4 address a.b.c.d, not " + given);
            (name == "--sacn-to" ? line_.sacnTo : line_.artnetTo) = address;
        } else if (name == "--source-name") {
            // Bytes from 0x80 up pass, so UTF-8 names are allowed, and the length limit counts
            // bytes, not letters. all_of() is true for an empty name, hence the separate test for
            // that.
            const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
                const auto b = static_cast<unsigned char>(c);
                return b >= 0x20 && b != 0x7f;
            });
            if (value.empty() || value.size() > CommandLine::kLongestSourceName || !printable)
                return refuse("--source-name takes 1 to 63 bytes of text without control characters, not " + given);
            line_.sourceName = value;
        }
        return true;
    }

    // Takes the full name as entered in seen_; asking for "-h" would find nothing.
    bool has(const char* name) const { return seen_.count(name) != 0; }

    // Checks what depends on several options together, which is possible only once all have been
    // read: "--probe --list-devices" is fine in either order. When several rules are broken, the
    // first one tested gives the message.
    bool finish()
    {
        if (has("--probe") && !has("--list-devices"))
            return refuse("--probe is for --list-devices only");
        line_.probeAll = has("--probe");
        line_.sendOnFrame = has("--send-on-frame");
        if (has("--record-limit") && !has("--record")) return refuse("--record-limit is for --record only");
        if (has("--web") && has("--list-devices")) return refuse("--web shows a running bridge; --list-devices runs none");
        if (has("--record") && has("--list-devices"))
            return refuse("--record records a connection; --list-devices connects to nothing");
        if (has("--universe") && !has("--headless"))
            return refuse("--universe is for --headless only: the window takes the universe in its KVN Universe field");
        if (has("--status-interval") && !has("--headless"))
            return refuse("--status-interval is for --headless only: the window shows the line's state itself");
        if (has("--sacn-to") && !has("--sacn")) return refuse("--sacn-to is for --sacn only");
        if (has("--sacn-priority") && !has("--sacn")) return refuse("--sacn-priority is for --sacn only");
        if (has("--artnet-to") && !has("--artnet")) return refuse("--artnet-to is for --artnet only");
        if (has("--source-name") && !has("--sacn") && !has("--artnet"))
            return refuse("--source-name is for --sacn or --artnet only");
        // The order decides when several are given: help wins over version, then the device list,
        // then headless. With none of them the action keeps its initial value. The checks above
        // still apply, so "--help --probe" is refused.
        if (has("--help"))
            line_.action = CommandLine::Action::Help;
        else if (has("--version"))
            line_.action = CommandLine::Action::Version;
        else if (has("--list-devices"))
            line_.action = CommandLine::Action::ListDevices;
        else if (has("--headless"))
            line_.action = CommandLine::Action::Headless;
        return true;
    }

    const std::vector<std::string>& arguments_;
    std::size_t i_ = 0;
    std::set<std::string> seen_;
    CommandLine line_;
    std::string error_;
};

}  // namespace

// Takes either the plain number or its three parts, packed as 7 bits net, 4 bits subnet and 4 bits
// universe: 1:2:3 gives 256 + 32 + 3 = 291, and 127:15:15 gives 32767, the highest plain number
// too.
std::optional<int> parsePortAddress(std::string_view text)
{
    const auto first = text.find(':');
    if (first == std::string_view::npos) return decimalIn(text, 0, 0x7FFF);
    const auto second = text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto net = decimalIn(text.substr(0, first), 0, 127);
    const auto subNet = decimalIn(text.substr(first + 1, second - first - 1), 0, 15);
    // A third ':' would end up in this last part, where decimalIn() refuses it as no digit.
    const auto universe = decimalIn(text.substr(second + 1), 0, 15);
    if (!net || !subNet || !universe) return std::nullopt;
    return (*net << 8) | (*subNet << 4) | *universe;
}

std::optional<std::uint32_t> parseIpv4Address(std::string_view text)
{
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        // The first three parts must be followed by a dot and the fourth must not, so "1.2.3"
        // fails at its third part and "1.2.3.4.5" at its fourth.
        if ((part < 3) != (dot != std::string_view::npos)) return std::nullopt;
        const std::string_view digits = text.substr(0, dot);
        // No leading zeros: "010" reads as octal to some tools, as ten to others.
        if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
        const auto value = decimalIn(digits, 0, 255);
        if (!value) return std::nullopt;
        address = address << 8 | static_cast<std::uint32_t>(*value);
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return address;
}

// The reverse of parsePortAddress(), always in the three-part form: 291 gives "1:2:3". The net is
// not masked, so the argument should be within 0 to 32767.
std::string portAddressText(int portAddress)
{
    return std::to_string(portAddress >> 8) + ":" + std::to_string((portAddress >> 4) & 15) + ":" +
           std::to_string(portAddress & 15);
}

// Accepts PORT, IPV4:PORT and [IPV6]:PORT. With a port alone the address keeps the default of
// WebListen. Host names are refused, so nothing has to be looked up.
std::optional<WebListen> parseWebListen(std::string_view text)
{
    WebListen listen;
    std::string_view port = text;
    if (text.starts_with('[')) {
        // The search is for "]:" together, so a bracketed address without a port is refused. For
        // "[::1]:8080" it is found at 4, which makes the address "::1" and the port "8080".
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        listen.address = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        in6_addr v6{};
        // The binary form in v6 is not used further; the conversion only proves that the text is a
        // numeric address.
        if (listen.address.empty() || inet_pton(AF_INET6, listen.address.c_str(), &v6) != 1) return std::nullopt;
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        // An IPv6 address without brackets ends here: "::1:8080" splits at its last colon, and
        // "::1" is no IPv4 address. ":8080" fails as well, its address being empty.
        const auto address = parseIpv4Address(text.substr(0, colon));
        if (!address) return std::nullopt;
        listen.address = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    const auto number = decimalIn(port, 1, 65535);
    // decimalIn() lets leading zeros through, so "080" needs this extra test; "0" alone is already
    // below the range.
    if (!number || (port.size() > 1 && port[0] == '0')) return std::nullopt;
    listen.port = *number;
    return listen;
}

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments) { return Parser(arguments).run(); }

// Reads a whole number with an optional suffix in powers of 1000: "4k" is 4000 and "100M" is
// 100000000. Only k may be in either case; "100m" keeps its letter and fails the digit test.
std::optional<unsigned long long> parseByteSize(std::string_view text)
{
    unsigned long long unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k': case 'K': unit = 1000; break;
        case 'M': unit = 1000 * 1000; break;
        case 'G': unit = 1000 * 1000 * 1000; break;
        default: break;
        }
    }
    if (unit != 1) text.remove_suffix(1);
    // A suffix alone leaves nothing and is refused. Thirteen digits are enough for the largest
    // size written in bytes, 1000000000000, and cannot overflow n.
    if (text.empty() || text.size() > 13) return std::nullopt;
    unsigned long long n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned long long>(c - '0');
    }
    constexpr unsigned long long kSmallest = 4000, kLargest = 1000ull * 1000 * 1000 * 1000;
    // Tested by division before multiplying, because the product could wrap: 9999999999999 with G
    // would be about 10 to the 22nd, beyond 64 bits, and might come out inside the allowed range.
    if (n > kLargest / unit) return std::nullopt;
    n *= unit;
    if (n < kSmallest || n > kLargest) return std::nullopt;
    return n;
}

// The ranges and defaults are written out here as text, as they are in several refusals above, so
// a changed limit, option or rule in finish() has to be carried over by hand.
std::string usageText()
{
    return "usage: dmx2kvn [--simulate[=SLOTS]] [--interface NAME] [--device SEL] [--send-on-frame]\n"
           "               [--sacn U [--sacn-to A] [--sacn-priority P]] [--artnet PA [--artnet-to A]] [--source-name N]\n"
           "               [--record FILE [--record-limit SIZE]] [--web [ADDRESS:]PORT]\n"
           "       dmx2kvn --headless [--universe N] [--status-interval S] [--simulate[=SLOTS]]\n"
           "                          [--interface NAME] [--device SEL] [--send-on-frame]\n"
           "                          [--sacn U [--sacn-to A] [--sacn-priority P]] [--artnet PA [--artnet-to A]]\n"
           "                          [--source-name N] [--record FILE [--record-limit SIZE]]\n"
           "                          [--web [ADDRESS:]PORT]\n"
           "       dmx2kvn --list-devices [--probe | --device SEL] | --help | --version\n"
           "  --headless           no window: connect at start, broadcast, say on stderr when the line's state\n"
           "                       changes and print a summary every --status-interval seconds\n"
           "  --universe N         universe in the datagrams, with --headless (0..255, default 0; a number\n"
           "                       beyond that is sent as its low 8 bits, with a warning)\n"
           "  --status-interval S  seconds between status summaries, with --headless (default 60; 0: none)\n"
           "  --simulate[=SLOTS]   list a virtual DMX interface first (SLOTS 1..512, default 512)\n"
           "  --device SEL         use only the DMX interface SEL: serial:XXXX, path:BUS-PORTS, a serial device\n"
           "                       tty:PATH (e.g. tty:/dev/ttyACM0) or a description; waits for it when absent.\n"
           "                       Without it: the first FTDI dongle (serial ports only with tty:PATH).\n"
           "                       replay:FILE[#BUS.ADDR][@fast][@loop] plays a usbmon capture of a dongle\n"
           "  --record FILE        write what the FTDI interface delivers to FILE, a usbmon capture (pcap)\n"
           "  --record-limit SIZE  stop recording at SIZE bytes (k, M, G: powers of 1000; default 100M)\n"
           "  --interface NAME     send the datagrams out of network interface NAME only, whatever the routes\n"
           "  --send-on-frame      broadcast each DMX frame as soon as it is read, not the last one every 20 ms;\n"
           "                       when no new frame comes for 40 ms, the last levels again every 20 ms\n"
           "  --sacn UNIVERSE      also send the levels as sACN (E1.31) on UNIVERSE (1..63999): multicast to\n"
           "                       239.255.x.y port 5568 out of --interface, as each frame is read\n"
           "  --sacn-to ADDRESS    send sACN to ADDRESS (unicast) instead of the universe's multicast group\n"
           "  --sacn-priority P    sACN priority 0..200 (default 100)\n"
           "  --artnet PORT-ADDR   also send the levels as Art-Net ArtDmx to PORT-ADDR (0..32767 or N:S:U),\n"
           "                       broadcast on --interface's subnet, and answer ArtPoll on port 6454\n"
           "  --artnet-to ADDRESS  send ArtDmx to ADDRESS (unicast) instead of the subnet's broadcast\n"
           "  --source-name NAME   the name sACN and Art-Net show for this source (default: host and interface)\n"
           "  --web [ADDR:]PORT    serve the live levels and the bridge's state as a web page on PORT, with\n"
           "                       /status.json and /metrics (Prometheus); read only. Without ADDR on\n"
           "                       127.0.0.1 and ::1 only; name an address (0.0.0.0, or the show network's)\n"
           "                       to reach it from other machines\n"
           "  --list-devices       list the DMX interfaces and whether each can be opened, opening none;\n"
           "                       with --device, that one probed for its kind; --probe: probe all (not busy ones)\n"
           "  -h, --help           show this help and exit\n"
           "  --version            show the version and exit\n";
}
