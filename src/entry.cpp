#include "entry.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "d2xx.h"
#include "headless_run.h"
#include "level_feed.h"
#include "udp_broadcast_socket.h"
#include "virtual_dmx.h"

#ifndef DMX2KVN_VERSION
#error "DMX2KVN_VERSION must come from the build (the project's version)"
#endif

void registerHardwareBackends();

namespace {

constexpr int kRefused = 2;

int refuse(const std::string& message, bool withUsage)
{
    std::fprintf(stderr, "dmx2kvn: %s\n", message.c_str());
    if (withUsage) std::fputs(usageText().c_str(), stderr);
    return kRefused;
}

const char* orDash(const std::string& field) { return field.empty() ? "-" : field.c_str(); }

// Lists from sysfs, opening nothing, unless an interface is selected (that
// one is probed) or `probeAll`. 1 when the selected interface is not there.
int printInterfaces(bool probeAll)
{
    std::string error;
    const auto interfaces = d2xx::probeInterfaces(probeAll, &error);
    if (!error.empty()) {
        std::fprintf(stderr, "dmx2kvn: %s\n", error.c_str());
        return 1;
    }
    for (const d2xx::InterfaceInfo& i : interfaces)
        std::printf("%s\tserial %s\tpath %s\tnode %s\t%s\t%s\n", i.description.c_str(), orDash(i.serial),
                    orDash(i.busPath), orDash(i.node), orDash(i.kind),
                    i.canOpen ? "can open" : ("cannot open: " + i.whyNot).c_str());
    return 0;
}

}  // namespace

int runEntry(int argc, char** argv, const EntryModes& modes)
{
    const CommandLineResult parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) return refuse(parsed.error, true);
    const CommandLine& line = *parsed.options;

    switch (line.action) {
    case CommandLine::Action::Help:
        std::fputs(usageText().c_str(), stdout);
        return 0;
    case CommandLine::Action::Version:
        std::printf("dmx2kvn %s\n", DMX2KVN_VERSION);
        return 0;
    case CommandLine::Action::Headless:
        if (modes.beforeHeadless) modes.beforeHeadless(argv);
        break;
    case CommandLine::Action::Window:
        if (!modes.window) return refuse("this program runs headless mode only (--headless); the window is dmx2kvn's", true);
        break;
    case CommandLine::Action::ListDevices:
        break;
    }

    if (line.sendingInterface && !UdpBroadcastSocket::sendOnlyThrough(*line.sendingInterface))
        return refuse("--interface " + *line.sendingInterface + ": there is no network interface of that name",
                      false);

    sendEveryFrame(line.sendOnFrame);
    if (line.simulateSlots) d2xx::registerSimulatedInterface(*line.simulateSlots);
    registerHardwareBackends();

    // A well-formed selection that names nothing now is waited for.
    if (line.device) {
        std::string error;
        if (!d2xx::selectInterface(*line.device, error)) return refuse("--device " + *line.device + ": " + error, true);
    }
    if (line.action == CommandLine::Action::ListDevices) return printInterfaces(line.probeAll);

    if (line.action == CommandLine::Action::Headless) {
        QCoreApplication app(argc, argv);
        return runHeadless(line.universe);
    }
    return modes.window(argc, argv);
}
