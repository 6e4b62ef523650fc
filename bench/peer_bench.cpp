// The program beside a peer doing the same work: OLA's daemon (Debian's
// `ola`, installed by scripts/deps.sh --bench) moving the frames of a serial
// "Pro" widget to Art-Net, and dmx2kvn (headless, in its default mode and in
// send-on-frame mode) moving them to the KVN datagram. Each reads a
// pseudo-terminal that plays the widget (tests/tty/pty_pro_widget.h) and is
// fed the same stream of label-5 messages, in alternating rounds so that
// machine noise hits all alike:
//   - full: 44 frames a second of 512 slots, every slot changing;
//   - short: 500 frames a second of 24 slots;
//   - idle: no frames at all.
// Per run: CPU time of the whole process over the measured stretch (after a
// warm-up), resident memory at its end, packets a second, frames delivered
// (a frame is delivered when a packet carries its levels), and latency from
// the last byte of a frame's message written to the pseudo-terminal to the
// kernel's receive time of the first packet carrying it, on a listener in
// the same private network namespace (the KVN port 3333, Art-Net's 6454).
//
// olad runs as its package's user `olad` (it refuses root), with a config
// folder of its own that enables only its usbserial (serial widget) input
// and Art-Net output plugins; Art-Net sends on loopback to 255.255.255.255,
// which the namespace routes to lo. Runs only inside the private network
// namespace (./benchmark --peer takes care of that).
//
//   peer_bench --program PATH --work DIR [--plain-sender PATH] [--seconds S] [--rounds R] [--only NAME,...]
//       Prints one JSON object per run. --only: those subjects (ola,
//       dmx2kvn, dmx2kvn-send-on-frame) or streams (full, short, idle) alone.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datagram_capture.h"
#include "private_network.h"
#include "program_process.h"
#include "pro_messages.h"
#include "pty_pro_widget.h"

namespace {

using bench::cpuSecondsBetween;
using bench::switchesBetween;
using bench::ThreadTime;
using bench::threadTimes;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kKvnPort = 3333;
constexpr std::uint16_t kArtNetPort = 6454;
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kGenerous = std::chrono::seconds(30);

struct Stream {
    const char* name;
    int framesPerSecond;  // 0: idle
    int slots;
};
constexpr Stream kStreams[] = {{"full", 44, 512}, {"short", 500, 24}, {"idle", 0, 0}};

enum class Subject { Ola, Dmx2kvn, Dmx2kvnSendOnFrame, PlainSender };
const char* nameOf(Subject s)
{
    switch (s) {
    case Subject::Ola: return "ola";
    case Subject::Dmx2kvn: return "dmx2kvn";
    case Subject::Dmx2kvnSendOnFrame: return "dmx2kvn-send-on-frame";
    case Subject::PlainSender: return "plain-sender";
    }
    return "?";
}

std::int64_t realtimeNanos()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Frame k's slots: slots 1 and 2 carry k (16 bits), every other slot
// (i + k) mod 256, so every slot changes from one frame to the next.
std::vector<std::uint8_t> frameSlots(std::uint32_t k, int slots)
{
    std::vector<std::uint8_t> levels(static_cast<std::size_t>(slots));
    for (int i = 0; i < slots; ++i) levels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1 + k);
    levels[0] = static_cast<std::uint8_t>(k);
    if (slots > 1) levels[1] = static_cast<std::uint8_t>(k >> 8);
    return levels;
}

// The frame a packet carries, when its first `slots` levels are all frame
// k's; 0 for none (levels before the first frame, or a packet of neither
// kind); -1 when they are not one frame's.
long frameOfPacket(const std::vector<std::uint8_t>& p, int slots)
{
    std::size_t at = 0;
    if (p.size() == 521 && std::memcmp(p.data(), "KVDA", 4) == 0)
        at = 9;
    else if (p.size() >= 18 && std::memcmp(p.data(), "Art-Net", 8) == 0 && p[8] == 0x00 && p[9] == 0x50)
        at = 18;
    else
        return 0;
    if (p.size() < at + static_cast<std::size_t>(slots) || slots < 2) return 0;
    const std::uint32_t k = p[at] | (p[at + 1] << 8);
    if (k == 0) return 0;
    const auto expected = frameSlots(k, slots);
    for (int i = 2; i < slots; ++i)
        if (p[at + static_cast<std::size_t>(i)] != expected[static_cast<std::size_t>(i)]) return -1;
    return k;
}

// Each thread's share of one core over the stretch, busiest first, as
// "name:percent" words.
std::string threadShares(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after, double wall)
{
    std::vector<std::pair<double, std::string>> shares;
    for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        std::string name = t.name;
        for (char& c : name)
            if (c == ' ' || c == '"' || c == '\\' || c == ':') c = '_';
        shares.emplace_back(100.0 * (t.seconds - (b != before.end() ? b->second.seconds : 0)) / wall, name);
    }
    std::sort(shares.rbegin(), shares.rend());
    std::string out;
    for (const auto& [share, name] : shares) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", share);
        if (!out.empty()) out += ' ';
        out += name + ":" + text;
    }
    return out;
}

double residentMegabytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

std::string runAndRead(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
    }
    return out;
}

void stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

template <class Done>
bool waitFor(Done done, std::chrono::seconds limit = kGenerous)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The olad config folder: every plugin of OLA 0.10 off but the serial
// widgets (looking only in `deviceDir`) and Art-Net (on loopback, every
// frame to the limited broadcast).
// `path` made the user's (its group unchanged), so that olad, which drops
// root, may read and write it.
bool giveTo(const fs::path& path, uid_t user) { return ::chown(path.c_str(), user, static_cast<gid_t>(-1)) == 0; }

// False when a file could not be given to olad.
bool writeOlaConfig(const fs::path& dir, const fs::path& deviceDir, uid_t olad)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    const char* plugins[] = {"artnet", "dummy", "e131", "espnet", "ftdidmx", "gpio", "karate", "kinet",
                             "milinst", "opendmx", "openpixelcontrol", "osc", "pathport", "renard", "sandnet",
                             "shownet", "spi", "stageprofi", "uartdmx", "usbdmx", "usbserial"};
    for (const char* p : plugins) {
        const bool on = std::strcmp(p, "artnet") == 0 || std::strcmp(p, "usbserial") == 0;
        std::ofstream f(dir / (std::string("ola-") + p + ".conf"));
        f << "enabled = " << (on ? "true" : "false") << "\n";
        if (std::strcmp(p, "artnet") == 0)
            f << "ip = 127.0.0.1\nuse_loopback = true\nalways_broadcast = true\nuse_limited_broadcast = true\n"
                 "output_ports = 1\n";
        if (std::strcmp(p, "usbserial") == 0) f << "device_dir = " << deviceDir.string() << "\ndevice_prefix = ttyUSB\n";
    }
    bool given = true;
    for (const auto& e : fs::recursive_directory_iterator(dir)) given = giveTo(e.path(), olad) && given;
    return giveTo(dir, olad) && given;
}

// The number of the first device in `ola_dev_info` whose line names `what`.
int olaDevice(const std::string& what)
{
    std::istringstream lines(runAndRead("ola_dev_info 2>/dev/null"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Device ", 0) == 0 && line.find(what) != std::string::npos) return std::stoi(line.substr(7));
    return 0;
}

struct Started {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string why;  // when it could not be started
};

Started startOla(const fs::path& work, ttytest::PtyProWidget& widget)
{
    const passwd* user = ::getpwnam("olad");
    if (!user) return {-1, 0, "there is no user olad (is ola installed? scripts/deps.sh --bench)"};
    const fs::path devices = work / "ola-devices";
    fs::remove_all(devices);
    fs::create_directories(devices);
    fs::create_symlink(widget.slavePath(), devices / "ttyUSB0");
    if (!giveTo(widget.slavePath(), user->pw_uid) || !writeOlaConfig(work / "ola-config", devices, user->pw_uid))
        return {-1, 0, std::string("cannot give olad its config folder or the widget's pseudo-terminal: ") +
                           std::strerror(errno)};
    const pid_t pid = spawn({"setpriv", "--reuid=olad", "--regid=" + std::to_string(user->pw_gid), "--init-groups",
                             "olad", "-c", (work / "ola-config").string(), "--no-http",
                             "--no-register-with-dns-sd"},
                            (work / "olad.log").string());
    int widgetDevice = 0, artNet = 0;
    if (!waitFor([&] { return (widgetDevice = olaDevice("Usb Pro")) != 0 && (artNet = olaDevice("ArtNet")) != 0; })) {
        stop(pid);
        return {-1, 0, "olad did not detect the widget (see olad.log)"};
    }
    const std::string patchIn = "ola_patch -d " + std::to_string(widgetDevice) + " -p 0 -i -u 1";
    const std::string patchOut = "ola_patch -d " + std::to_string(artNet) + " -p 0 -u 1";
    if (std::system(patchIn.c_str()) != 0 || std::system(patchOut.c_str()) != 0) {
        stop(pid);
        return {-1, 0, "ola_patch failed"};
    }
    return {pid, kArtNetPort, {}};
}

Started startDmx2kvn(const std::string& program, const fs::path& work, ttytest::PtyProWidget& widget,
                     bool sendOnFrame)
{
    std::vector<std::string> argv{program, "--headless", "--universe", "1", "--device", "tty:" + widget.slavePath()};
    if (sendOnFrame) argv.push_back("--send-on-frame");
    const pid_t pid = spawn(argv, (work / "dmx2kvn.log").string());
    if (!waitFor([&] { return widget.sendAlwaysRequested(); })) {
        stop(pid);
        return {-1, 0, "dmx2kvn never asked the widget for its packets (see dmx2kvn.log)"};
    }
    return {pid, kKvnPort, {}};
}

Started startPlainSender(const std::string& program, const fs::path& work)
{
    const pid_t pid = spawn({program}, (work / "plain_sender.log").string());
    return {pid, kKvnPort, {}};
}

// The listener, on a thread of its own: every packet's frame and receive time.
class Listener {
public:
    Listener(std::uint16_t port, int slots)
        : capture_(port), slots_(slots), thread_([this] {
              while (running_.load())
                  if (auto d = capture_.receive(std::chrono::milliseconds(20))) {
                      const long k = frameOfPacket(d->bytes, slots_);
                      std::lock_guard lock(mutex_);
                      packets_.push_back({k, d->arrivalNanos});
                  }
          })
    {
    }
    ~Listener() { finish(); }
    void finish()
    {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    struct Packet {
        long frame;
        std::int64_t arrivalNanos;
    };
    std::vector<Packet> packets()
    {
        std::lock_guard lock(mutex_);
        return packets_;
    }

private:
    DatagramCapture capture_;
    const int slots_;
    std::mutex mutex_;
    std::vector<Packet> packets_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Writes frame after frame to the widget on an absolute schedule, noting
// when each message's last byte was written.
class Feeder {
public:
    Feeder(ttytest::PtyProWidget& widget, const Stream& stream)
        : widget_(widget), stream_(stream), thread_([this] { run(); })
    {
    }
    ~Feeder() { finish(); }
    void finish()
    {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    // Frames numbered from 1; frame k's write time is written[k - 1].
    std::vector<std::int64_t> written()
    {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    void run()
    {
        if (stream_.framesPerSecond == 0) return;
        const auto period = std::chrono::nanoseconds(1'000'000'000 / stream_.framesPerSecond);
        auto due = Clock::now();
        for (std::uint32_t k = 1; running_.load() && k < 65536; ++k) {
            std::vector<std::uint8_t> frame{0};  // start code
            const auto slots = frameSlots(k, stream_.slots);
            frame.insert(frame.end(), slots.begin(), slots.end());
            widget_.sendDmx(frame);
            const std::int64_t at = realtimeNanos();
            {
                std::lock_guard lock(mutex_);
                written_.push_back(at);
            }
            due += period;
            std::this_thread::sleep_until(due);
        }
    }

    ttytest::PtyProWidget& widget_;
    const Stream stream_;
    std::mutex mutex_;
    std::vector<std::int64_t> written_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

void measure(const std::string& program, const std::string& plainSender, const fs::path& work, Subject subject,
             const Stream& stream, int round, double seconds)
{
    ttytest::PtyProWidget widget;
    widget.letGoOfSlave();  // held here it would be another program's: busy
    Started started = subject == Subject::Ola           ? startOla(work, widget)
                      : subject == Subject::PlainSender ? startPlainSender(plainSender, work)
                                                        : startDmx2kvn(program, work, widget,
                                                                       subject == Subject::Dmx2kvnSendOnFrame);
    if (started.pid < 0) {
        std::printf("{\"kind\":\"peer\",\"subject\":\"%s\",\"stream\":\"%s\",\"round\":%d,\"error\":\"%s\"}\n",
                    nameOf(subject), stream.name, round, started.why.c_str());
        std::fflush(stdout);
        return;
    }
    Listener listener(started.port, std::max(stream.slots, 2));
    Feeder feeder(widget, stream);
    std::this_thread::sleep_for(kWarmUp);
    const std::int64_t from = realtimeNanos();
    const auto threadsStart = threadTimes(started.pid);
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto threadsEnd = threadTimes(started.pid);
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const std::int64_t to = realtimeNanos();
    const double rss = residentMegabytes(started.pid);
    feeder.finish();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last frames' packets
    listener.finish();
    stop(started.pid);

    const auto written = feeder.written();
    const auto packets = listener.packets();
    std::map<long, std::int64_t> firstArrival;
    std::size_t packetsInWindow = 0, mixed = 0;
    for (const auto& p : packets) {
        if (p.arrivalNanos >= from && p.arrivalNanos < to) ++packetsInWindow;
        if (p.frame < 0) ++mixed;
        if (p.frame > 0 && !firstArrival.count(p.frame)) firstArrival[p.frame] = p.arrivalNanos;
    }
    std::vector<double> latencies;
    std::size_t framesInWindow = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] < from || written[i] >= to) continue;
        ++framesInWindow;
        const auto found = firstArrival.find(static_cast<long>(i + 1));
        if (found != firstArrival.end()) latencies.push_back(static_cast<double>(found->second - written[i]) / 1e6);
    }
    std::printf("{\"kind\":\"peer\",\"subject\":\"%s\",\"stream\":\"%s\",\"frames_per_second\":%d,\"slots\":%d,"
                "\"round\":%d,\"seconds\":%.3f,\"cpu_percent_of_core\":%.4f,\"rss_mb\":%.2f,"
                "\"packets_per_second\":%.3f,\"frames_written\":%zu,\"frames_delivered\":%zu,\"mixed_packets\":%zu,"
                "\"latency_p50_ms\":%.3f,\"latency_p99_ms\":%.3f,\"latency_max_ms\":%.3f,"
                "\"voluntary_switches\":%llu,\"threads\":\"%s\"}\n",
                nameOf(subject), stream.name, stream.framesPerSecond, stream.slots, round, wall,
                100.0 * cpuSecondsBetween(threadsStart, threadsEnd) / wall, rss, static_cast<double>(packetsInWindow) / wall, framesInWindow,
                latencies.size(), mixed, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0),
                static_cast<unsigned long long>(switchesBetween(threadsStart, threadsEnd)),
                threadShares(threadsStart, threadsEnd, wall).c_str());
    std::fflush(stdout);
}

std::string argValue(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    requirePrivateNetwork();
    const std::string program = argValue(argc, argv, "--program", "build/dmx2kvn");
    const std::string plainSender = argValue(argc, argv, "--plain-sender", "build/plain_sender");
    const fs::path work = fs::absolute(argValue(argc, argv, "--work", "build/bench-runs/peer"));
    const double seconds = std::stod(argValue(argc, argv, "--seconds", "12"));
    const int rounds = std::stoi(argValue(argc, argv, "--rounds", "3"));
    fs::create_directories(work);
    ::chmod(work.c_str(), 0755);
    // --only NAME,...: some subjects or streams alone (for a quick look).
    const std::string only = argValue(argc, argv, "--only", "");
    const auto wanted = [&](const char* name) {
        return only.empty() || ("," + only + ",").find(std::string(",") + name + ",") != std::string::npos;
    };
    const Subject subjects[] = {Subject::Ola, Subject::Dmx2kvn, Subject::Dmx2kvnSendOnFrame};
    for (int round = 1; round <= rounds; ++round)
        for (const Stream& stream : kStreams)
            for (int i = 0; i < 3; ++i) {
                // Alternating, and each round in another order.
                const Subject subject = subjects[(i + round) % 3];
                if (!wanted(nameOf(subject)) && !wanted(stream.name)) continue;
                std::fprintf(stderr, "peer_bench: round %d, %s stream, %s\n", round, stream.name, nameOf(subject));
                measure(program, plainSender, work, subject, stream, round, seconds);
            }
    // Idle CPU's yardstick, once a round, on the idle stream (it reads nothing).
    if (wanted(nameOf(Subject::PlainSender)) || wanted("idle"))
        for (int round = 1; round <= rounds; ++round)
            measure(program, plainSender, work, Subject::PlainSender, kStreams[2], round, seconds);
    return 0;
}
