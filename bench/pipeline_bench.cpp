// The whole pipeline at full DMX rate: the real window, receiver and sender
// over the real-time virtual DMX interface, with a listener of our own on
// port 3333 that timestamps every datagram. Runs only inside the private
// network namespace made by scripts/netns-run (./benchmark takes care of that).
//
//   pipeline_bench run --slots N --seconds S [--load] [--label TEXT]
//       One measured run; prints one JSON object.
//   pipeline_bench ui-cost --changing|--static [--frames N]
//       Drives frames one at a time through a stepped interface; under
//       callgrind (--instr-atstart=no) instrumentation is on only from the
//       frame on the line to the end of the repaint it caused. --screenshot
//       FILE.png keeps a picture of the window after the last frame.
//   pipeline_bench report OUT.json FRAGMENT.json...
//       Gathers the runs, prints the table with targets, writes OUT.json.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Dmx_send_thread.h"
#include "Main.h"
#include "T_dmx_receiver.h"
#include "datagram_capture.h"
#include "datagram_stats.h"
#include "private_network.h"
#include "string_grid.h"
#include "virtual_dmx.h"

using d2xx::VirtualDmxInterface;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr double kNominalPeriodMs = 20.0;
constexpr std::uint16_t kProgramPort = 3333;
constexpr std::uint16_t kReferencePort = 3334;
constexpr std::size_t kDatagramSize = 521;
constexpr std::size_t kHeaderSize = 9;

std::int64_t nanosOf(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC, taken from the tightest of a few
// samples: turns the kernel's receive stamps into the line's clock.
std::int64_t realtimeMinusMonotonic()
{
    std::int64_t best = 0, bestWidth = INT64_MAX;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t a = nanosOf(CLOCK_MONOTONIC);
        const std::int64_t r = nanosOf(CLOCK_REALTIME);
        const std::int64_t b = nanosOf(CLOCK_MONOTONIC);
        if (b - a < bestWidth) {
            bestWidth = b - a;
            best = r - (a + (b - a) / 2);
        }
    }
    return best;
}

std::int64_t steadyNanos(SteadyClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double residentMegabytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Runnable tasks on the machine (1-minute average): what "idle" really was.
double loadAverage()
{
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

double threadCpuSeconds(std::thread& t)
{
    clockid_t clock{};
    if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return 0;
    return static_cast<double>(nanosOf(clock)) / 1e9;
}

double percentile(std::vector<double> values, double q)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// --- What one datagram carries ----------------------------------------------

// Which frame (mod 256) a datagram's first `slots` slots come from; -1 when
// they are not all from one frame (torn), -2 when they are all zero (nothing
// received yet).
int frameOfDatagram(const std::uint8_t* bytes, std::size_t size, int slots)
{
    if (size != kDatagramSize) return -1;
    const std::uint8_t* s = bytes + kHeaderSize;
    if (std::all_of(s, s + slots, [](std::uint8_t b) { return b == 0; })) return -2;
    const int m = (s[0] - 1) & 0xFF;  // slot 1 = (1 + k) mod 256
    for (int i = 1; i <= slots; ++i)
        if (s[i - 1] != VirtualDmxInterface::patternSlot(i, static_cast<std::uint64_t>(m))) return -1;
    return m;
}

struct Arrival {
    std::int64_t monotonicNanos;
    int frameMod256;
};

// Listens on a port, keeping the arrival time and the frame of every
// datagram that arrives while recording is on. Its storage is reserved and
// touched up front, so that it does not show as growth of resident memory.
class Listener {
public:
    Listener(std::uint16_t port, int slots, std::int64_t realtimeOffset)
        : capture_(port), slots_(slots), offset_(realtimeOffset)
    {
        arrivals_.resize(200'000);
        arrivals_.resize(0);
        thread_ = std::thread([this] { run(); });
    }
    ~Listener() { stop(); }

    void record(bool on) { recording_.store(on); }
    void stop()
    {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    double cpuSeconds() { return thread_.joinable() ? threadCpuSeconds(thread_) : 0; }
    const std::vector<Arrival>& arrivals() const { return arrivals_; }  // after stop()

private:
    void run()
    {
        while (running_.load()) {
            auto d = capture_.receive(std::chrono::milliseconds(50));
            if (!d || !recording_.load()) continue;
            if (arrivals_.size() == arrivals_.capacity()) continue;
            const std::int64_t stamp = d->arrivalNanos ? d->arrivalNanos - offset_ : nanosOf(CLOCK_MONOTONIC);
            arrivals_.push_back({stamp, frameOfDatagram(d->bytes.data(), d->bytes.size(), slots_)});
        }
    }

    DatagramCapture capture_;
    const int slots_;
    const std::int64_t offset_;
    std::vector<Arrival> arrivals_;
    std::atomic<bool> recording_{false};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The naive design, for comparison in the same run: a fresh socket per
// datagram, then a plain 20 ms sleep after each send.
class ReferenceSender {
public:
    ReferenceSender() { thread_ = std::thread([this] { run(); }); }
    ~ReferenceSender() { stop(); }
    void stop()
    {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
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
                for (;;) spin = spin + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~CoreLoad()
    {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

std::string argValue(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

bool hasArg(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

void loadWindowFont()
{
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf"));
}

QJsonObject streamJson(const DatagramStats& s)
{
    return {{"datagrams", static_cast<double>(s.count)},
            {"per_second", s.perSecond},
            {"ratio_to_nominal", s.perSecond / (1000.0 / kNominalPeriodMs)},
            {"inter_arrival_median_ms", s.medianMs},
            {"inter_arrival_p99_ms", s.p99Ms},
            {"inter_arrival_max_ms", s.maxMs},
            {"drift_ms", s.driftMs}};
}

DatagramStats statsOf(const std::vector<Arrival>& arrivals)
{
    std::vector<std::int64_t> times;
    times.reserve(arrivals.size());
    for (const auto& a : arrivals) times.push_back(a.monotonicNanos);
    return datagramStats(times, kNominalPeriodMs);
}

// --- One measured run ---------------------------------------------------------

struct Snapshot {
    std::uint64_t framesOnLine = 0;
    std::uint64_t framesRead = 0;
    std::uint64_t framesShown = 0;
    double processCpu = 0;
    double benchThreadsCpu = 0;
    double rssMb = 0;
    std::int64_t monotonicNanos = 0;
};

int measuredRun(int argc, char** argv)
{
    const int slots = std::clamp(std::stoi(argValue(argc, argv, "--slots", "512")), 1, 512);
    const double seconds = std::stod(argValue(argc, argv, "--seconds", "20"));
    const double warmUpSeconds = 2.0;
    const bool load = hasArg(argc, argv, "--load");
    const std::string label = argValue(argc, argv, "--label", "");

    const double loadBefore = loadAverage();
    CoreLoad busy(load);  // forked before any thread exists
    QApplication app(argc, argv);
    loadWindowFont();

    auto line = VirtualDmxInterface::create(VirtualDmxInterface::Mode::RealTime, slots);
    d2xx::registerBackend(line->backend());
    const std::int64_t offset = realtimeMinusMonotonic();
    Listener program(kProgramPort, slots, offset);
    Listener reference(kReferencePort, slots, offset);
    ReferenceSender naive;

    TForm1 form;
    Form1 = &form;
    std::uint64_t shown = 0;
    QObject::connect(form.StringGrid->cells(), &QAbstractItemModel::dataChanged, [&shown] { ++shown; });
    form.show();

    Snapshot start, end;
    auto snapshot = [&](Snapshot& s) {
        auto receiver = form.currentReceiver();
        s.framesOnLine = line->framesSent();
        s.framesRead = receiver ? receiver->framesRead() : 0;
        s.framesShown = shown;
        s.processCpu = static_cast<double>(nanosOf(CLOCK_PROCESS_CPUTIME_ID)) / 1e9;
        s.benchThreadsCpu = program.cpuSeconds() + reference.cpuSeconds() + naive.cpuSeconds();
        s.rssMb = residentMegabytes();
        s.monotonicNanos = nanosOf(CLOCK_MONOTONIC);
    };

    bool realtimeReceiver = false;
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
                if (auto r = form.currentReceiver()) realtimeReceiver = r->realtime();
                form.Button2->click();  // Disconnect
                app.quit();
            });
        });
    });
    app.exec();
    naive.stop();
    program.stop();
    reference.stop();
    form.close();

    // Frames carried by the program's datagrams, and the delay from the end
    // of each frame on the line to the first datagram that carried it.
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            VirtualDmxInterface::frameDuration(slots)).count();
    const std::int64_t firstEnd = steadyNanos(line->frameEnd(0));
    std::size_t torn = 0, empty = 0;
    std::int64_t lastFrame = -1;
    std::size_t distinct = 0;
    std::vector<double> latencyMs;
    for (const auto& a : program.arrivals()) {
        if (a.frameMod256 == -1) { ++torn; continue; }
        if (a.frameMod256 == -2) { ++empty; continue; }
        const std::int64_t latest = (a.monotonicNanos - firstEnd) / period;  // last frame ended by now
        const std::int64_t k = latest - (((latest - a.frameMod256) % 256) + 256) % 256;
        if (k <= lastFrame) continue;
        lastFrame = k;
        ++distinct;
        latencyMs.push_back(static_cast<double>(a.monotonicNanos - (firstEnd + k * period)) / 1e6);
    }

    const double wall = static_cast<double>(end.monotonicNanos - start.monotonicNanos) / 1e9;
    const double programCpu = (end.processCpu - start.processCpu) - (end.benchThreadsCpu - start.benchThreadsCpu);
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
        {"frames_broadcast_ratio", static_cast<double>(distinct) / onLine},
        {"latency_median_ms", percentile(latencyMs, 0.5)},
        {"latency_p99_ms", percentile(latencyMs, 0.99)},
        {"latency_max_ms", latencyMs.empty() ? 0.0 : *std::max_element(latencyMs.begin(), latencyMs.end())},
        {"torn_datagrams", static_cast<double>(torn)},
        {"empty_datagrams", static_cast<double>(empty)},
        {"cpu_percent_of_core", 100.0 * programCpu / wall},
        {"rss_start_mb", start.rssMb},
        {"rss_end_mb", end.rssMb},
    };
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}

// --- The UI thread's cost of one frame ------------------------------------------

// Runs on the UI thread behind everything the frame's hand-off queued,
// including the repaint request, which it carries out if still pending.
class RepaintDone : public QObject {
public:
    std::promise<void>* done = nullptr;
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::User) return QObject::event(e);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        done->set_value();
        return true;
    }
};

int uiCost(int argc, char** argv)
{
    const bool changing = hasArg(argc, argv, "--changing");
    const int frames = std::max(1, std::stoi(argValue(argc, argv, "--frames", "50")));
    QApplication app(argc, argv);
    loadWindowFont();
    auto line = VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, 512);
    d2xx::registerBackend(line->backend());
    TForm1 form;
    Form1 = &form;
    form.show();
    RepaintDone marker;
    using Call = VirtualDmxInterface::Call;

    std::thread controller;
    QTimer::singleShot(0, &app, [&] {
        form.Button2->click();
        controller = std::thread([&] {
            while (line->callCount(Call::WaitCommEvent) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::size_t passes = 0;
            auto oneFrame = [&](std::uint64_t k, bool measured) {
                std::promise<void> done;
                marker.done = &done;
                if (measured) CALLGRIND_START_INSTRUMENTATION;
                line->sendPatternFrame(k);
                ++passes;
                while (line->callCount(Call::PurgeComm, d2xx::PURGE_TXABORT) < passes)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                QCoreApplication::postEvent(&marker, new QEvent(QEvent::User), Qt::LowEventPriority);
                done.get_future().wait();
                if (measured) CALLGRIND_STOP_INSTRUMENTATION;
            };
            for (std::uint64_t k = 0; k < 3; ++k) oneFrame(k, false);  // warm caches and the glyph cache
            for (int i = 0; i < frames; ++i) oneFrame(changing ? 3 + static_cast<std::uint64_t>(i) : 2, true);
            QMetaObject::invokeMethod(&app, [&] {
                if (const QString shot = argValue(argc, argv, "--screenshot", "").c_str(); !shot.isEmpty())
                    form.grab().save(shot);
                form.Button2->click();
                app.quit();
            });
        });
    });
    app.exec();
    controller.join();
    form.close();
    std::printf("{\"kind\":\"ui-cost\",\"changing\":%s,\"frames\":%d,\"platform\":\"%s\",\"pid\":%d}\n",
                changing ? "true" : "false", frames, qgetenv("QT_QPA_PLATFORM").constData(), static_cast<int>(getpid()));
    return 0;
}

// --- The table --------------------------------------------------------------------

struct Row {
    QString figure, value, target;
    bool pass;
};

int report(int argc, char** argv)
{
    if (argc < 3) return 2;
    QJsonArray runs;
    for (int i = 3; i < argc; ++i) {
        QFile f(QString::fromLocal8Bit(argv[i]));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const auto doc = QJsonDocument::fromJson(line);
            if (doc.isObject()) runs.append(doc.object());
        }
    }

    std::vector<Row> rows;
    auto num = [](double v, int decimals = 2) { return QString::number(v, 'f', decimals); };
    auto add = [&](const QString& figure, double value, const QString& shown, double limit, bool atLeast,
                   const QString& target) {
        rows.push_back({figure, shown, target, atLeast ? value >= limit : value <= limit});
        (void)value;
    };
    auto info = [&](const QString& figure, const QString& shown) { rows.push_back({figure, shown, "-", true}); };

    for (const auto& v : runs) {
        const QJsonObject r = v.toObject();
        if (r["kind"].toString() != "run") continue;
        const bool idle = !r["loaded"].toBool();
        const bool xvfb = r["platform"].toString() == "xcb";
        const QString name = QStringLiteral("%1 %2 slots %3").arg(xvfb ? "Xvfb" : "offscreen")
                                 .arg(r["slots"].toInt()).arg(idle ? "idle" : "loaded");
        const QJsonObject p = r["program"].toObject();
        const QJsonObject ref = r["reference"].toObject();
        add(name + ": datagrams/s", p["per_second"].toDouble(),
            QStringLiteral("%1 (x%2 of 50; naive %3)").arg(num(p["per_second"].toDouble(), 3))
                .arg(num(p["ratio_to_nominal"].toDouble(), 4)).arg(num(ref["per_second"].toDouble(), 3)),
            49.9, true, ">= 49.9");
        const QString jitter = QStringLiteral("median %1 / p99 %2 / max %3 ms; naive p99 %4, max %5 ms")
                                   .arg(num(p["inter_arrival_median_ms"].toDouble()))
                                   .arg(num(p["inter_arrival_p99_ms"].toDouble()))
                                   .arg(num(p["inter_arrival_max_ms"].toDouble()))
                                   .arg(num(ref["inter_arrival_p99_ms"].toDouble()))
                                   .arg(num(ref["inter_arrival_max_ms"].toDouble()));
        if (idle)
            add(name + ": inter-arrival", p["inter_arrival_p99_ms"].toDouble(), jitter, 21, false, "p99 <= 21 ms");
        else
            info(name + ": inter-arrival", jitter);
        info(name + ": machine load", QStringLiteral("1-min load average %1 before the run (%2 cores)")
                                          .arg(num(r["load_average_before"].toDouble(), 1)).arg(sysconf(_SC_NPROCESSORS_ONLN)));
        info(name + ": drift", QStringLiteral("%1 ms over %2 s (naive %3 ms)").arg(num(p["drift_ms"].toDouble(), 1))
                                   .arg(num(r["seconds"].toDouble(), 1)).arg(num(ref["drift_ms"].toDouble(), 1)));
        const QString frames = QStringLiteral("%1 on the line; read %2, shown %3, broadcast %4")
                                   .arg(r["frames_on_line"].toInt())
                                   .arg(num(r["frames_read_ratio"].toDouble(), 4))
                                   .arg(num(r["frames_shown_ratio"].toDouble(), 4))
                                   .arg(num(r["frames_broadcast_ratio"].toDouble(), 4));
        if (idle)
            add(name + ": frames shown/line", r["frames_shown_ratio"].toDouble(), frames, 0.99, true, ">= 0.99");
        else
            info(name + ": frames", frames);
        const QString latency = QStringLiteral("median %1 / p99 %2 / max %3 ms")
                                    .arg(num(r["latency_median_ms"].toDouble()))
                                    .arg(num(r["latency_p99_ms"].toDouble()))
                                    .arg(num(r["latency_max_ms"].toDouble()));
        if (idle)
            add(name + ": latency line->datagram", r["latency_p99_ms"].toDouble(), latency, 22, false, "p99 <= 22 ms");
        else
            info(name + ": latency line->datagram", latency);
        add(name + ": torn datagrams", r["torn_datagrams"].toDouble(), num(r["torn_datagrams"].toDouble(), 0), 0,
            false, "0");
        const double cpu = r["cpu_percent_of_core"].toDouble();
        if (xvfb && idle && r["slots"].toInt() == 512)
            add(name + ": CPU", cpu, num(cpu, 1) + " % of one core", 5, false, "<= 5 %");
        else
            info(name + ": CPU", num(cpu, 1) + " % of one core");
        const double growth = r["rss_end_mb"].toDouble() - r["rss_start_mb"].toDouble();
        add(name + ": resident memory", growth,
            QStringLiteral("%1 -> %2 MB").arg(num(r["rss_start_mb"].toDouble(), 1)).arg(num(r["rss_end_mb"].toDouble(), 1)),
            1, false, "growth <= 1 MB");
    }
    for (const auto& v : runs) {
        const QJsonObject r = v.toObject();
        if (r["kind"].toString() != "ui-cost" || !r.contains("instructions_per_frame")) continue;
        const bool changing = r["changing"].toBool();
        const double perFrame = r["instructions_per_frame"].toDouble();
        add(QStringLiteral("UI instructions/frame, %1 (%2)").arg(changing ? "all cells changing" : "nothing changing")
                .arg(r["platform"].toString() == "xcb" ? "Xvfb" : "offscreen"),
            perFrame, num(perFrame / 1e6, 3) + " M", changing ? 3e6 : 0.3e6, false, changing ? "<= 3 M" : "<= 0.3 M");
    }

    int width = 0;
    for (const auto& row : rows) width = std::max(width, static_cast<int>(row.figure.size()));
    bool allPass = true;
    QJsonArray table;
    for (const auto& row : rows) {
        std::printf("%-*s  %-62s  %-15s %s\n", width, qPrintable(row.figure), qPrintable(row.value),
                    qPrintable(row.target), row.target == "-" ? "" : row.pass ? "PASS" : "FAIL");
        if (row.target != "-") allPass = allPass && row.pass;
        table.append(QJsonObject{{"figure", row.figure}, {"value", row.value}, {"target", row.target},
                                 {"result", row.target == "-" ? "" : row.pass ? "PASS" : "FAIL"}});
    }
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (out.open(QIODevice::WriteOnly))
        out.write(QJsonDocument(QJsonObject{{"table", table}, {"runs", runs}, {"all_pass", allPass}}).toJson());
    return allPass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report") return report(argc, argv);
    requirePrivateNetwork();
    if (mode == "run") return measuredRun(argc, argv);
    if (mode == "ui-cost") return uiCost(argc, argv);
    std::fprintf(stderr, "usage: pipeline_bench run|ui-cost|report ...\n");
    return 2;
}
