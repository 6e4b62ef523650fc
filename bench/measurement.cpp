/*
 * Brings the clocks, the kernel's receive stamps and the virtual line's frame times onto one
 * scale, monotonic nanoseconds, and computes the benchmark's figures on it. A recorder thread
 * stamps each datagram it keeps and identifies the pattern frame inside. Once that thread is
 * joined, the list of arrivals goes to statsOf for rate and jitter, and to framesCarried for the
 * latency against the line. The /proc readers give 0 when a figure cannot be read.
 */
#include "measurement.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "virtual_dmx.h"

namespace bench {

std::int64_t nanosOf(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Taken from the tightest of a few samples.
std::int64_t realtimeMinusMonotonic()
{
    std::int64_t best = 0, bestWidth = INT64_MAX;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t a = nanosOf(CLOCK_MONOTONIC);
        const std::int64_t r = nanosOf(CLOCK_REALTIME);
        const std::int64_t b = nanosOf(CLOCK_MONOTONIC);
        if (b - a < bestWidth) {
            bestWidth = b - a;
            // The realtime reading is paired with the midpoint of the two monotonic ones: a =
            // 1000, b = 1200 and r = 5000 give 5000 - 1100 = 3900. A narrow pair leaves less room
            // for error, since a preemption between the readings widens it.
            best = r - (a + (b - a) / 2);
        }
    }
    return best;
}

// On Linux steady_clock reads CLOCK_MONOTONIC, so the result can be compared with
// nanosOf(CLOCK_MONOTONIC).
std::int64_t steadyNanos(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double residentMegabytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The second field is the resident set in pages, hence the page size below: 256 pages of
        // 4096 bytes are 1 MB.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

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

DatagramStats datagramStats(const std::vector<std::int64_t>& arrivalNanos, double periodMs)
{
    DatagramStats s;
    s.count = arrivalNanos.size();
    // A single arrival has no gap; the count is kept and the other figures stay 0.
    if (s.count < 2) return s;
    std::vector<double> gaps;
    gaps.reserve(s.count - 1);
    for (std::size_t i = 1; i < s.count; ++i)
        gaps.push_back(static_cast<double>(arrivalNanos[i] - arrivalNanos[i - 1]) / 1e6);
    const double spanMs = static_cast<double>(arrivalNanos.back() - arrivalNanos.front()) / 1e6;
    s.perSecond = static_cast<double>(s.count - 1) / (spanMs / 1000.0);
    s.medianMs = percentile(gaps, 0.5);
    s.p99Ms = percentile(gaps, 0.99);
    s.maxMs = *std::max_element(gaps.begin(), gaps.end());
    // 1001 arrivals over 20100 ms are 1000 periods of 20 ms plus a drift of +100 ms.
    s.driftMs = spanMs - static_cast<double>(s.count - 1) * periodMs;
    return s;
}

int frameOfDatagram(const std::uint8_t* bytes, std::size_t size, int slots)
{
    return frameOfDatagram(bytes, size, slots, kKvnLayout);
}

int frameOfDatagram(const std::uint8_t* bytes, std::size_t size, int slots, const DatagramLayout& layout)
{
    // A datagram of the wrong size is counted as torn, and its levels are not read.
    if (size != layout.size) return kTornDatagram;
    const std::uint8_t* s = bytes + layout.levelsAt;
    if (std::all_of(s, s + slots, [](std::uint8_t b) { return b == 0; })) return kEmptyDatagram;
    const auto m = d2xx::VirtualDmxInterface::patternFrame({s, static_cast<std::size_t>(slots)});
    return m ? *m : kTornDatagram;
}

// Uses the times alone, so torn and empty datagrams count towards the rate too.
DatagramStats statsOf(const std::vector<Arrival>& arrivals)
{
    std::vector<std::int64_t> times;
    times.reserve(arrivals.size());
    for (const auto& a : arrivals) times.push_back(a.monotonicNanos);
    return datagramStats(times);
}

ArrivalRecorder::ArrivalRecorder(std::uint16_t port, int slots, std::int64_t realtimeOffset,
                                 const DatagramLayout& layout)
    : capture_(port), slots_(slots), offset_(realtimeOffset), layout_(layout)
{
    // Growing writes to the memory and shrinking keeps the capacity. At 50 datagrams a second,
    // 200000 entries last 4000 s.
    arrivals_.resize(200'000);
    arrivals_.resize(0);
    thread_ = std::thread([this] { run(); });
}

void ArrivalRecorder::stop()
{
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

void ArrivalRecorder::run()
{
    while (running_.load()) {
        auto d = capture_.receive(std::chrono::milliseconds(50));
        // Datagrams are also received while recording is off, and dropped, so they do not pile up
        // in the socket and turn up later as part of the run.
        if (!d || !recording_.load()) continue;
        // When full, further arrivals are dropped rather than letting push_back reallocate.
        if (arrivals_.size() == arrivals_.capacity()) continue;
        // Without a kernel stamp, the time of reading stands in for the arrival.
        const std::int64_t stamp = d->arrivalNanos ? d->arrivalNanos - offset_ : nanosOf(CLOCK_MONOTONIC);
        arrivals_.push_back({stamp, frameOfDatagram(d->bytes.data(), d->bytes.size(), slots_, layout_)});
    }
}

FramesCarried framesCarried(const std::vector<Arrival>& arrivals, const d2xx::VirtualDmxInterface& line, int slots)
{
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            d2xx::VirtualDmxInterface::frameDuration(slots)).count();
    const std::int64_t firstEnd = steadyNanos(line.frameEnd(0));
    FramesCarried carried;
    std::int64_t lastFrame = -1;
    for (const auto& a : arrivals) {
        if (a.frameMod256 == kTornDatagram) { ++carried.torn; continue; }
        if (a.frameMod256 == kEmptyDatagram) { ++carried.empty; continue; }
        const std::int64_t latest = (a.monotonicNanos - firstEnd) / period;  // last frame ended by now
        // The newest ended frame with this number mod 256: with latest = 300, 40 gives 296 and 50
        // gives 50, as 306 has not ended yet. The double modulo keeps the step back within 0 to
        // 255 when the difference is negative.
        const std::int64_t k = latest - (((latest - a.frameMod256) % 256) + 256) % 256;
        // Repeats of a frame already counted are skipped, so its latency is that of the first
        // datagram to carry it.
        if (k <= lastFrame) continue;
        lastFrame = k;
        ++carried.distinct;
        carried.latencyMs.push_back(static_cast<double>(a.monotonicNanos - (firstEnd + k * period)) / 1e6);
    }
    return carried;
}


}  // namespace bench
