#include "entry.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture_recorder.h"
#include "command_line.h"
#include "d2xx.h"
#include "headless_run.h"
#include "interface_selector.h"
#include "level_feed.h"
#include "standard_outputs.h"
#include "udp_broadcast_socket.h"
#include "virtual_dmx.h"

#ifndef DMX2KVN_VERSION
#error "DMX2KVN_VERSION must come from the build (the project's version)"
#endif

void registerHardwareBackends();

namespace {

constexpr int kRefused = 2;

// One line: what is wrong, and where to read how it is done.
int refuse(const std::string& message)
{
    std::fprintf(stderr, "dmx2kvn: %s (try --help)\n", message.c_str());
    return kRefused;
}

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
    if (interfaces.empty())
        std::fprintf(stderr, "dmx2kvn: no DMX interface found (looked for FTDI chips on USB and for serial "
                             "ports; --simulate adds the simulated line)\n");
    const auto all = d2xx::listInterfaces();
    for (const d2xx::InterfaceInfo& i : interfaces) std::printf("%s\n", d2xx::listingLine(i, all).c_str());
    return 0;
}

// The lighting-network outputs the command line asks for; the CID is read
// (or made) only when sACN is on.
StandardOutputChoice outputChoice(const CommandLine& line)
{
    StandardOutputChoice choice;
    choice.sacnUniverse = line.sacnUniverse;
    choice.sacnPriority = line.sacnPriority;
    choice.sacnTo = line.sacnTo;
    choice.artnetPortAddress = line.artnetPortAddress;
    choice.artnetTo = line.artnetTo;
    choice.interfaceName = line.sendingInterface;
    if (!choice.any()) return choice;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    choice.sourceName = line.sourceName.value_or(defaultSourceName(host, line.sendingInterface));
    if (choice.sacnUniverse) choice.cid = installationCid();
    return choice;
}

}  // namespace

int runEntry(int argc, char** argv, const EntryModes& modes)
{
    const CommandLineResult parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) return refuse(parsed.error);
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
        if (!modes.window) return refuse("this program runs headless mode only (--headless); the window is dmx2kvn's");
        break;
    case CommandLine::Action::ListDevices:
        break;
    }

    if (line.sendingInterface && !UdpBroadcastSocket::sendOnlyThrough(*line.sendingInterface))
        return refuse("--interface " + shown(*line.sendingInterface) + ": there is no network interface of that name");

    sendEveryFrame(line.sendOnFrame);
    if (line.action == CommandLine::Action::Headless || line.action == CommandLine::Action::Window)
        chooseStandardOutputs(outputChoice(line));
    if (line.simulateSlots) d2xx::registerSimulatedInterface(*line.simulateSlots);
    registerHardwareBackends();

    // A well-formed selection that names nothing now is waited for.
    if (line.device) {
        std::string error;
        if (!d2xx::selectInterface(*line.device, error)) return refuse("--device " + shown(*line.device) + ": " + error);
    }
    if (line.action == CommandLine::Action::ListDevices) return printInterfaces(line.probeAll);

    if (line.recordFile) {
        std::string error;
        if (!d2xx::capture::startRecording(*line.recordFile, line.recordLimit, error))
            return refuse("--record: " + error);
    }
    int result = 0;
    if (line.action == CommandLine::Action::Headless) {
        QCoreApplication app(argc, argv);
        result = runHeadless(line.universe, line.statusInterval, line.web);
    } else {
        result = modes.window(argc, argv, line);
    }
    d2xx::capture::stopRecording();  // what is pending written, the file closed
    return result;
}
