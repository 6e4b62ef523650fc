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
#include "selection.h"
#include "standard_outputs.h"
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
int printInterfaces(const d2xx::Selection& selection, bool probeAll)
{
    std::string error;
    const auto interfaces = selection.probe(probeAll, &error);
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

// The lighting-network outputs the command line asks for (the bridge reads
// or makes its own CID when sACN is on).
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

    // A network interface that is not there yet (a USB adapter, a link
    // systemd-networkd brings up late) is waited for: the broadcast socket
    // says so once and sends as soon as it comes.

    if (line.simulateSlots) d2xx::registerSimulatedInterface(*line.simulateSlots);
    registerHardwareBackends();

    // One bridge's options, from the whole command line. A well-formed
    // selection that names nothing now is waited for.
    BridgeOptions options;
    if (line.device) {
        std::string error;
        auto selection = d2xx::Selection::parse(*line.device, error);
        if (!selection) return refuse("--device " + shown(*line.device) + ": " + error);
        options.selection = std::move(*selection);
    }
    if (line.action == CommandLine::Action::ListDevices) return printInterfaces(options.selection, line.probeAll);

    std::shared_ptr<d2xx::capture::CaptureRecorder> recorder;
    if (line.recordFile) {
        std::string error;
        recorder = d2xx::capture::CaptureRecorder::create(*line.recordFile, line.recordLimit, error);
        if (!recorder) return refuse("--record: " + error);
        options.selection.setOpenOptions(d2xx::OpenOptions{recorder});
    }
    options.universe = line.universe;
    options.sendingInterface = line.sendingInterface;
    options.sendOnFrame = line.sendOnFrame;
    options.outputs = outputChoice(line);
    options.web = line.web;
    int result = 0;
    if (line.action == CommandLine::Action::Headless) {
        QCoreApplication app(argc, argv);
        result = runHeadless(std::move(options), line.statusInterval);
    } else {
        result = modes.window(argc, argv, std::move(options));
    }
    if (recorder) recorder->finish();  // what is pending written, the file closed
    return result;
}
