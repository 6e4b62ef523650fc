// What the benchmark measures with: clocks, figures of this process and of
// the machine, the statistics of a stream of datagrams, and a recorder that
// keeps the arrival time and the frame of every datagram on a port.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "datagram_capture.h"
#include "virtual_dmx.h"

namespace bench {

constexpr double kNominalPeriodMs = 20.0;
constexpr std::uint16_t kProgramPort = 3333;
constexpr std::uint16_t kReferencePort = 3334;
constexpr std::size_t kDatagramSize = 521;
constexpr std::size_t kHeaderSize = 9;

// --- Clocks -------------------------------------------------------------------

std::int64_t nanosOf(clockid_t clock);

// CLOCK_REALTIME minus CLOCK_MONOTONIC: turns the kernel's receive stamps
// into the line's clock.
std::int64_t realtimeMinusMonotonic();

std::int64_t steadyNanos(std::chrono::steady_clock::time_point t);

// --- This process and the machine -----------------------------------------------

double residentMegabytes();

// Runnable tasks on the machine (1-minute average): what "idle" really was.
double loadAverage();

double threadCpuSeconds(std::thread& t);

// --- Statistics -------------------------------------------------------------------

double percentile(std::vector<double> values, double q);

// A stream of datagrams by their arrival times: rate, inter-arrival median,
// p99 and max, and drift against the nominal period.
struct DatagramStats {
    std::size_t count = 0;
    double perSecond = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
    double driftMs = 0;  // span of the run minus (count - 1) periods
};

DatagramStats datagramStats(const std::vector<std::int64_t>& arrivalNanos, double periodMs = kNominalPeriodMs);

// --- What the datagrams carry ------------------------------------------------------

// Which frame (mod 256) of the virtual interface's pattern a datagram's first
// `slots` slots come from; -1 when they are not all from one frame (torn),
// -2 when they are all zero (nothing received yet).
int frameOfDatagram(const std::uint8_t* bytes, std::size_t size, int slots);

// Where a datagram carries the levels: the KVN datagram's, or a lighting-
// network output's (sACN: 638 bytes, levels at 126; ArtDmx: 530, at 18).
struct DatagramLayout {
    std::size_t size = kDatagramSize;
    std::size_t levelsAt = kHeaderSize;
};
constexpr DatagramLayout kKvnLayout{};
constexpr DatagramLayout kSacnLayout{638, 126};
constexpr DatagramLayout kArtDmxLayout{530, 18};
int frameOfDatagram(const std::uint8_t* bytes, std::size_t size, int slots, const DatagramLayout& layout);
constexpr int kTornDatagram = -1;
constexpr int kEmptyDatagram = -2;

struct Arrival {
    std::int64_t monotonicNanos;
    int frameMod256;
};

DatagramStats statsOf(const std::vector<Arrival>& arrivals);

// Listens on a port, keeping the arrival time and the frame of every
// datagram that arrives while recording is on. Its storage is reserved and
// touched up front, so that it does not show as growth of resident memory.
class ArrivalRecorder {
public:
    ArrivalRecorder(std::uint16_t port, int slots, std::int64_t realtimeOffset,
                    const DatagramLayout& layout = kKvnLayout);
    // Also records what arrives for the multicast group `group` on interface `index`.
    void joinGroup(const char* group, unsigned index) { capture_.joinGroup(group, index); }
    ~ArrivalRecorder() { stop(); }

    void record(bool on) { recording_.store(on); }
    void stop();
    double cpuSeconds() { return thread_.joinable() ? threadCpuSeconds(thread_) : 0; }
    const std::vector<Arrival>& arrivals() const { return arrivals_; }  // after stop()

private:
    void run();

    DatagramCapture capture_;
    const int slots_;
    const std::int64_t offset_;
    const DatagramLayout layout_;
    std::vector<Arrival> arrivals_;
    std::atomic<bool> recording_{false};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The frames datagrams carried (arrivals in order), and the delay from the
// end of each frame on the real-time virtual line to the first datagram
// that carried it.
struct FramesCarried {
    std::size_t torn = 0;
    std::size_t empty = 0;
    std::size_t distinct = 0;
    std::vector<double> latencyMs;
};
FramesCarried framesCarried(const std::vector<Arrival>& arrivals, const d2xx::VirtualDmxInterface& line, int slots);

}  // namespace bench
