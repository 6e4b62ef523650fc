// Program entry: reads the command line (runtime/command_line.h), registers
// the interface backends it asks for, then runs the window program
// (src/program_run.h) or headless mode (src/headless_run.h).
//
// Exit statuses: 0 after a normal end (and after --help, --version,
// --list-devices); 2 for a command line that is refused, an --interface the
// machine does not have, or a --device that names no interface or several.
#include <QApplication>
#include <QCoreApplication>
#include <QFontDatabase>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "d2xx.h"
#include "headless_run.h"
#include "program_run.h"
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

void printInterfaces()
{
    for (const d2xx::InterfaceInfo& i : d2xx::probeInterfaces())
        std::printf("%s\tserial %s\tpath %s\tnode %s\t%s\t%s\n", i.description.c_str(), orDash(i.serial),
                    orDash(i.busPath), orDash(i.node), orDash(i.kind),
                    i.canOpen ? "can open" : ("cannot open: " + i.whyNot).c_str());
}

void loadWindowFont()
{
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf"));
}

}  // namespace

int main(int argc, char** argv)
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
    default:
        break;
    }

    if (line.sendingInterface && !UdpBroadcastSocket::sendOnlyThrough(*line.sendingInterface))
        return refuse("--interface " + *line.sendingInterface + ": there is no network interface of that name",
                      false);

    if (line.simulateSlots) d2xx::registerSimulatedInterface(*line.simulateSlots);
    registerHardwareBackends();

    if (line.device) {
        std::string error;
        if (!d2xx::selectInterface(*line.device, error)) return refuse("--device " + *line.device + ": " + error, true);
    }
    if (line.action == CommandLine::Action::ListDevices) {
        printInterfaces();
        return 0;
    }

    if (line.action == CommandLine::Action::Headless) {
        QCoreApplication app(argc, argv);
        return runHeadless(line.universe);
    }
    QApplication app(argc, argv);
    return runProgram(loadWindowFont);
}
