// What the web view costs the bridge: the real program (dmx2kvn --headless
// --simulate, full frames from the real-time virtual interface, about 44 a
// second) as a process of its own, in four set-ups taken in turn, round
// after round:
//   none       no --web (the yardstick),
//   web        --web on loopback, no viewer,
//   viewer     one viewer asking for /status.json ten times a second, as the
//              page does (one kept-alive connection, the next request 100 ms
//              after the one before was sent, and only once it was answered),
//   viewers20  twenty such viewers.
// For each: the CPU time of all the program's threads and of the web
// server's own (its "web-view" threads, one per listening address), in
// nanoseconds (program_process.h: clock ticks are too coarse for a few
// hundredths of a per cent), and the KVN datagrams on port 3333: their rate
// and the longest gap. Runs inside the private network namespace, like
// every run of the benchmark.
//
//   pipeline_bench web-cost --program PATH --seconds S --rounds R
//       Prints one JSON object per set-up and round.
#include <QJsonDocument>
#include <QJsonObject>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measurement.h"
#include "pipeline_bench.h"
#include "program_process.h"
#include "raw_http.h"

namespace bench {
namespace {

constexpr int kSlots = 512;
constexpr int kPort = 8092;
constexpr auto kViewerInterval = std::chrono::milliseconds(100);
constexpr const char* kWebThread = "web-view";  // the web server's threads, one per listening address

struct SetUp {
    const char* name;
    bool web;
    int viewers;
};
constexpr SetUp kSetUps[] = {{"none", false, 0}, {"web", true, 0}, {"viewer", true, 1}, {"viewers20", true, 20}};

// One viewer: what the page does, on a thread of its own.
class Viewer {
public:
    explicit Viewer(std::atomic<bool>& stop) : thread_([this, &stop] { run(stop); }) {}
    ~Viewer() { thread_.join(); }
    int answers() const { return answers_; }
    int failures() const { return failures_; }

private:
    void run(std::atomic<bool>& stop)
    {
        const std::string request = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                                    "\r\nAccept: */*\r\nCache-Control: no-store\r\n\r\n";
        std::unique_ptr<rawhttp::Connection> connection;
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            std::this_thread::sleep_until(next);
            next += kViewerInterval;
            if (!connection || connection->closedByServer())
                connection = std::make_unique<rawhttp::Connection>("127.0.0.1", kPort);
            const std::string answer = connection->ok() && connection->send(request)
                                           ? connection->receive(std::chrono::milliseconds(2000), rawhttp::wholeAnswer)
                                           : std::string();
            if (rawhttp::statusOf(answer) == 200 && rawhttp::wholeAnswer(answer)) {
                ++answers_;
            } else {
                ++failures_;
                connection.reset();
            }
            next = std::max(next, std::chrono::steady_clock::now());
        }
    }

    std::atomic<int> answers_{0}, failures_{0};
    std::thread thread_;
};

QJsonObject measure(const std::string& program, const SetUp& setUp, double seconds, int round)
{
    ArrivalRecorder datagrams(kProgramPort, kSlots, realtimeMinusMonotonic());
    std::vector<std::string> arguments{"--simulate"};
    if (setUp.web) arguments.insert(arguments.end(), {"--web", "127.0.0.1:" + std::to_string(kPort)});
    const pid_t pid = startHeadless(program, arguments);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < setUp.viewers; ++i) viewers.push_back(std::make_unique<Viewer>(stop));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the viewers connected and asking

    datagrams.record(true);
    const auto start = threadTimes(pid);
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto end = threadTimes(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    datagrams.record(false);

    stop = true;
    int answers = 0, failures = 0;
    for (const auto& v : viewers) answers += v->answers(), failures += v->failures();
    viewers.clear();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    datagrams.stop();

    const double all = cpuSecondsBetween(start, end);
    const double web = cpuSecondsBetween(start, end, kWebThread);
    const DatagramStats stream = statsOf(datagrams.arrivals());
    return {{"kind", "web-cost"},
            {"setup", setUp.name},
            {"round", round},
            {"viewers", setUp.viewers},
            {"seconds", wall},
            {"cpu_percent_of_core", 100.0 * all / wall},
            {"web_threads_cpu_percent_of_core", 100.0 * web / wall},
            {"viewer_answers", answers},
            {"viewer_failures", failures},
            {"datagrams_per_second", stream.perSecond},
            {"datagram_gap_max_ms", stream.maxMs},
            {"load_average", loadAverage()},
            {"exit_status", WIFEXITED(status) ? WEXITSTATUS(status) : -1}};
}

}  // namespace

int webCost(int argc, char** argv)
{
    const std::string program = argValue(argc, argv, "--program", "build/dmx2kvn");
    const double seconds = std::stod(argValue(argc, argv, "--seconds", "12"));
    const int rounds = std::stoi(argValue(argc, argv, "--rounds", "3"));
    for (int round = 1; round <= rounds; ++round)
        for (const SetUp& setUp : kSetUps) {
            const QJsonObject result = measure(program, setUp, seconds, round);
            std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
            std::fflush(stdout);
        }
    return 0;
}

}  // namespace bench
