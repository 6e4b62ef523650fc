// One measured run of the whole pipeline: the real window, receiver and
// sender over the real-time virtual DMX interface, idle or with every core
// busy, beside a naive sender on port 3334; prints one JSON object.
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "form.h"
#include "dmx_receiver.h"
#include "measurement.h"
#include "pipeline_bench.h"
#include "string_grid.h"
#include "virtual_dmx.h"

namespace bench {
namespace {

using d2xx::VirtualDmxInterface;

// The naive design, for comparison in the same run: a fresh socket per
// datagram, then a plain 20 ms sleep after each send.
class ReferenceSender {
public:
    ReferenceSender() { thread_ = std::thread([this] { run(); }); }
    ~ReferenceSender() { stop(); }
    // Joining waits for the round in progress, its 20 ms sleep included. A second call finds no
    // joinable thread and does nothing more, as when the destructor runs after an explicit stop().
    void stop()
    {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    // Gives 0 once stop() has joined the thread, so both snapshots must be taken before that.
    double cpuSeconds() { return thread_.joinable() ? threadCpuSeconds(thread_) : 0; }

private:
    void run()
    {
        std::uint8_t datagram[kDatagramSize] = {'K', 'V', 'D', 'A', 0, 0, 1, 2, 0};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        to.sin_port = htons(kReferencePort);
        while (running_.load()) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) {
                const int on = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
                sockaddr_in any{};
                any.sin_family = AF_INET;
                ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
                ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                ::close(fd);
            }
            // The sleep comes on top of the time spent sending, so the delay adds up: if a round's
            // work took 0.1 ms, the period would be 20.1 ms and 1000 gaps would drift by +100 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Busy processes on every core, ended with the run (and with us, if we die).
class CoreLoad {
public:
    explicit CoreLoad(bool on)
    {
        if (!on) return;
        const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile std::uint64_t spin = 0;
                // The child stays in this loop until it is killed and so never runs on into the
                // parent's code. The volatile counter keeps the loop from being optimised away.
                for (;;) spin = spin + 1;
            }
            // A failed fork returns -1, which must stay out of the list: kill(-1, SIGKILL) would
            // signal every process this one may signal.
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~CoreLoad()
    {
        // All are killed before the first wait, so the load ends on every core at once; waitpid
        // then reaps the children so that none is left a zombie.
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

QJsonObject streamJson(const DatagramStats& s)
{
    // The nominal rate is 1000 / 20 = 50 datagrams a second, so a stream at 49.5 has a ratio of
    // 0.99. The count goes in as a double because QJsonValue has no constructor for size_t.
    return {{"datagrams", static_cast<double>(s.count)},
            {"per_second", s.perSecond},
            {"ratio_to_nominal", s.perSecond / (1000.0 / kNominalPeriodMs)},
            {"inter_arrival_median_ms", s.medianMs},
            {"inter_arrival_p99_ms", s.p99Ms},
            {"inter_arrival_max_ms", s.maxMs},
            {"drift_ms", s.driftMs}};
}

// Running totals at one moment. Apart from the resident memory, they mean something only as the
// difference between two snapshots, which leaves out start-up and warm-up.
struct Snapshot {
    std::uint64_t framesOnLine = 0;
    std::uint64_t framesRead = 0;
    std::uint64_t framesShown = 0;
    double processCpu = 0;
    double benchThreadsCpu = 0;
    double rssMb = 0;
    std::int64_t monotonicNanos = 0;
};

}  // namespace

// Sets up the line, the listeners, the naive sender and the window, lets a chain of timers drive
// the run inside the event loop, then stops the threads and works out the figures from two
// snapshots and the recorded arrivals.
int measuredRun(int argc, char** argv)
{
    const int slots = std::clamp(std::stoi(argValue(argc, argv, "--slots", "512")), 1, 512);
    const double seconds = std::stod(argValue(argc, argv, "--seconds", "20"));
    const double warmUpSeconds = 2.0;
    const bool load = hasArg(argc, argv, "--load");
    const std::string label = argValue(argc, argv, "--label", "");

    // Read before the busy processes start, so that the figure shows what else the machine was
    // doing and not our own load.
    const double loadBefore = loadAverage();
    // Being declared first, it is also destroyed last: the cores stay busy until the function
    // returns.
    CoreLoad busy(load);  // forked before any thread exists
    QApplication app(argc, argv);
    loadWindowFont();

    auto line = VirtualDmxInterface::create(VirtualDmxInterface::Mode::RealTime, slots);
    d2xx::registerBackend(line->backend());
    // One offset serves both recorders, so their arrival times are on the same clock and can be
    // compared.
    const std::int64_t offset = realtimeMinusMonotonic();
    ArrivalRecorder program(kProgramPort, slots, offset);
    ArrivalRecorder reference(kReferencePort, slots, offset);
    ReferenceSender naive;

    TForm1 form;
    Form1 = &form;
    // Counts dataChanged signals, not cells; frames_shown_ratio takes each signal as one frame
    // shown.
    std::uint64_t shown = 0;
    QObject::connect(form.StringGrid->cells(), &QAbstractItemModel::dataChanged, [&shown] { ++shown; });
    form.show();

    Snapshot start, end;
    auto snapshot = [&](Snapshot& s) {
        // There may be no receiver, in which case the frames read count as 0.
        auto receiver = form.bridge().currentReceiver();
        s.framesOnLine = line->framesSent();
        s.framesRead = receiver ? receiver->framesRead() : 0;
        s.framesShown = shown;
        // This clock covers all threads of this process but not its children, so the CoreLoad
        // processes do not appear in it.
        s.processCpu = static_cast<double>(nanosOf(CLOCK_PROCESS_CPUTIME_ID)) / 1e9;
        // The measuring threads run in the same process as the program; their share is kept apart
        // here so that it can be subtracted afterwards.
        s.benchThreadsCpu = program.cpuSeconds() + reference.cpuSeconds() + naive.cpuSeconds();
        s.rssMb = residentMegabytes();
        s.monotonicNanos = nanosOf(CLOCK_MONOTONIC);
    };

    bool realtimeReceiver = false;
    // Fires once app.exec() is running. Each step starts the timer of the next only when its own
    // work is done, so the warm-up begins after the click on Connect has returned, and the
    // measured stretch after the first snapshot.
    QTimer::singleShot(0, &app, [&] {
        form.Button2->click();  // Connect (waits its second on this thread)
        QTimer::singleShot(static_cast<int>(warmUpSeconds * 1000), &app, [&] {
            snapshot(start);
            program.record(true);
            reference.record(true);
            QTimer::singleShot(static_cast<int>(seconds * 1000), &app, [&] {
                snapshot(end);
                program.record(false);
                reference.record(false);
                // Asked before the click on Disconnect, while the receiver of the measured stretch
                // is still the current one.
                if (auto r = form.bridge().currentReceiver()) realtimeReceiver = r->realtime();
                form.Button2->click();  // Disconnect
                app.quit();
            });
        });
    });
    app.exec();
    // The snapshots are complete by now, so the threads may end. The recorders must be joined
    // before arrivals() is read, because their threads append to that vector without a lock.
    naive.stop();
    program.stop();
    reference.stop();
    form.close();

    const FramesCarried carried = framesCarried(program.arrivals(), *line, slots);
    const auto& latencyMs = carried.latencyMs;
    const double wall = static_cast<double>(end.monotonicNanos - start.monotonicNanos) / 1e9;
    // What is left is the CPU of the program itself. With 1.3 s for the process and 0.1 s for the
    // measuring threads over 20 s, 1.2 s remain, or 6 % of a core.
    const double programCpu = (end.processCpu - start.processCpu) - (end.benchThreadsCpu - start.benchThreadsCpu);
    // The common divisor of the read, shown and broadcast ratios: at 44 frames/s for 20 s it is
    // 880, and 836 distinct frames broadcast would give 0.95.
    const double onLine = static_cast<double>(end.framesOnLine - start.framesOnLine);
    const QJsonObject result{
        {"kind", "run"},
        {"label", QString::fromStdString(label)},
        {"platform", QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM"))},
        {"slots", slots},
        {"loaded", load},
        {"seconds", wall},
        {"load_average_before", loadBefore},
        {"receiver_realtime", realtimeReceiver},
        {"program", streamJson(statsOf(program.arrivals()))},
        {"reference", streamJson(statsOf(reference.arrivals()))},
        {"frames_on_line", onLine},
        {"frames_read_ratio", static_cast<double>(end.framesRead - start.framesRead) / onLine},
        {"frames_shown_ratio", static_cast<double>(end.framesShown - start.framesShown) / onLine},
        {"frames_broadcast_ratio", static_cast<double>(carried.distinct) / onLine},
        {"latency_median_ms", percentile(latencyMs, 0.5)},
        {"latency_p99_ms", percentile(latencyMs, 0.99)},
        {"latency_max_ms", latencyMs.empty() ? 0.0 : *std::max_element(latencyMs.begin(), latencyMs.end())},
        {"torn_datagrams", static_cast<double>(carried.torn)},
        {"empty_datagrams", static_cast<double>(carried.empty)},
        {"cpu_percent_of_core", 100.0 * programCpu / wall},
        {"rss_start_mb", start.rssMb},
        {"rss_end_mb", end.rssMb},
    };
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}

}  // namespace bench
