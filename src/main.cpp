// Program entry: parses the command line, then runs the program
// (src/program_run.h) with the interface backends it asks for.
#include <QApplication>
#include <QFontDatabase>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "d2xx.h"
#include "program_run.h"
#include "udp_broadcast_socket.h"
#include "virtual_dmx.h"

namespace {

// --simulate or --simulate=SLOTS (1..512): slots per frame of the virtual
// interface, or nothing when it is not asked for. Exits on a bad option.
std::optional<int> simulatedSlots(int argc, char** argv)
{
    std::optional<int> slots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--simulate") {
            slots = 512;
        } else if (arg.rfind("--simulate=", 0) == 0) {
            const std::string value = arg.substr(std::strlen("--simulate="));
            std::size_t used = 0;
            int n = 0;
            try {
                n = std::stoi(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != value.size() || value.empty() || n < 1 || n > 512) {
                std::fprintf(stderr, "dmx2kvn: --simulate=SLOTS takes a number of slots from 1 to 512\n");
                std::exit(2);
            }
            slots = n;
        } else if (arg == "--help" || arg == "-h") {
            std::printf("usage: dmx2kvn [--simulate[=SLOTS]] [--interface NAME]\n"
                        "  --simulate[=SLOTS]  list a virtual DMX interface first (SLOTS 1..512, default 512)\n"
                        "  --interface NAME    send the datagrams out of network interface NAME only, whatever\n"
                        "                      the routes (default: follow the route for 255.255.255.255, or\n"
                        "                      without one, every interface that is up with an IPv4 address)\n");
            std::exit(0);
        }
    }
    return slots;
}

// --interface NAME or --interface=NAME: datagrams leave by that interface
// only. Exits when the name is missing or no interface has it.
void pinSendingInterface(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string name;
        if (arg == "--interface" && i + 1 < argc)
            name = argv[++i];
        else if (arg.rfind("--interface=", 0) == 0)
            name = arg.substr(std::strlen("--interface="));
        else if (arg != "--interface")
            continue;
        if (name.empty()) {
            std::fprintf(stderr, "dmx2kvn: --interface takes the name of a network interface\n");
            std::exit(2);
        }
        if (!UdpBroadcastSocket::sendOnlyThrough(name)) {
            std::fprintf(stderr, "dmx2kvn: --interface %s: there is no network interface of that name\n", name.c_str());
            std::exit(2);
        }
    }
}

void loadWindowFont()
{
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf"));
}

}  // namespace

void registerHardwareBackends();

int main(int argc, char** argv)
{
    const auto slots = simulatedSlots(argc, argv);
    pinSendingInterface(argc, argv);
    QApplication app(argc, argv);
    return runProgram([&] {
        loadWindowFont();
        if (slots) d2xx::registerSimulatedInterface(*slots);
        registerHardwareBackends();
    });
}
