// What headless mode costs: the real program (dmx2kvn --headless --simulate,
// full 512-slot frames from the real-time virtual interface, about 44 a
// second) as a process of its own, its CPU time and resident memory read
// from /proc over a measured stretch after a warm-up, and its datagrams
// recorded on port 3333 to show it was working all along. Runs inside the
// private network namespace, like every run of the benchmark.
//
//   pipeline_bench headless --program PATH --seconds S [--outputs]
//       One measured run; prints one JSON object. --outputs: with sACN and
//       Art-Net on as well (out of lo), the cost of all three outputs.
#include <QJsonDocument>
#include <QJsonObject>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "measurement.h"
#include "pipeline_bench.h"
#include "program_process.h"

namespace bench {
namespace {

constexpr int kSlots = 512;

// utime + stime of a process, in seconds (/proc/PID/stat fields 14 and 15).
double processCpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto afterName = text.rfind(')');
    if (afterName == std::string::npos) return 0;
    std::istringstream fields(text.substr(afterName + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/PID/status, in MB.
double statusMegabytes(pid_t pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

}  // namespace

int headlessCost(int argc, char** argv)
{
    const std::string program = argValue(argc, argv, "--program", "build/dmx2kvn");
    const double seconds = std::stod(argValue(argc, argv, "--seconds", "20"));
    const auto warmUp = std::chrono::seconds(2);

    ArrivalRecorder datagrams(kProgramPort, kSlots, realtimeMinusMonotonic());
    const bool allOutputs = hasArg(argc, argv, "--outputs");
    std::vector<std::string> arguments{"--simulate"};
    // With --outputs: sACN and Art-Net out of lo as well.
    if (allOutputs) arguments.insert(arguments.end(), {"--sacn", "1", "--artnet", "1", "--interface", "lo"});
    const pid_t pid = startHeadless(program, arguments);
    if (pid < 0) return 1;
    std::this_thread::sleep_for(warmUp);
    datagrams.record(true);
    const double cpuStart = processCpuSeconds(pid);
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpuEnd = processCpuSeconds(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double rss = statusMegabytes(pid, "VmRSS");
    const double rssPeak = statusMegabytes(pid, "VmHWM");
    // Of the resident memory, what is the process's own (heap, stacks) and
    // not pages of shared libraries that other processes share.
    const double rssAnon = statusMegabytes(pid, "RssAnon");
    datagrams.record(false);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    datagrams.stop();

    const DatagramStats stream = statsOf(datagrams.arrivals());
    int torn = 0;
    for (const Arrival& a : datagrams.arrivals()) torn += a.frameMod256 == kTornDatagram;
    const QJsonObject result{
        {"kind", allOutputs ? "headless-outputs" : "headless"},
        {"slots", kSlots},
        {"seconds", wall},
        {"cpu_percent_of_core", 100.0 * (cpuEnd - cpuStart) / wall},
        {"rss_mb", rss},
        {"rss_peak_mb", rssPeak},
        {"rss_anon_mb", rssAnon},
        {"datagrams_per_second", stream.perSecond},
        {"torn_datagrams", torn},
        {"exit_status", WIFEXITED(status) ? WEXITSTATUS(status) : -1},
    };
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}

}  // namespace bench
