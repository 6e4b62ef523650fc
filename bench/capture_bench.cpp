// Captures, measured on their own (run through ./benchmark): a replay at
// @fast of a 10-minute full-rate capture (frames per second through the
// parser and the queue, and how many times real time); a replay at the
// recorded timing of a 44 frames/s capture (frames per second); the CPU
// that recording adds beside the reads (percentage points of one core, the
// recorder fed a full-rate line's transfers at real timing); and the size
// of a 1-minute full-rate capture.
//
// The captures are made here: an FTDI chip on a DMX line sending full
// frames (a start code and 512 slots) back to back, one bulk-IN transfer
// per millisecond with the bytes of that millisecond (as with the latency
// timer at 1 ms). Prints one JSON line and a short table.
#include <time.h>

#include <cstdio>
#include <filesystem>

#include "capture_files.h"
#include "capture_recorder.h"
#include "replay_backend.h"

using namespace capturetest;

namespace {

constexpr double kByteUs = 44;  // 11 bits at 250000 baud

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wallSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The transfers of `seconds` of a full-rate line: each millisecond the
// bytes that arrived in it, a break's NUL with BI at each frame's start.
template <typename Each>
void fullRateLine(double seconds, Each each)
{
    double lineUs = 0;  // when the next byte arrives
    std::uint64_t frame = 0;
    std::size_t slot = 0;  // 0: the break's NUL next
    for (double ms = 1; ms <= seconds * 1000; ++ms) {
        Bytes data{0x01, kIdle};
        while (lineUs < ms * 1000 && data.size() < 64) {
            if (slot == 0) {
                if (data.size() > 2) break;  // the break in a packet of its own
                data[1] = kBreakStatus;
                data.push_back(0x00);
                lineUs += 200;  // break and mark after break
                slot = 1;
                break;
            }
            data.push_back(slot == 1 ? 0x00 : static_cast<std::uint8_t>(frame + slot));
            lineUs += kByteUs;
            if (++slot == 514) {
                slot = 0;
                ++frame;
            }
        }
        each(data, ms);
    }
}

std::uintmax_t writeCapture(const std::string& path, double seconds)
{
    {
        CaptureWriter w(path);
        fullRateLine(seconds, [&](const Bytes& data, double ms) { w.add(bulkIn(data, ms)); });
    }
    return std::filesystem::file_size(path);
}

}  // namespace

int main()
{
    const auto dir = std::filesystem::temp_directory_path() / "h-cap-bench";
    std::filesystem::create_directories(dir);
    const std::string tenMinutes = (dir / "ten-minutes.pcap").string(), oneMinute = (dir / "one-minute.pcap").string(),
                      timed = (dir / "ten-seconds.pcap").string();
    writeCapture(tenMinutes, 600);
    const auto minuteBytes = writeCapture(oneMinute, 60);
    writeCapture(timed, 10);

    d2xx::capture::registerReplayBackend();
    double wall = wallSeconds(), cpu = cpuSeconds();
    const Replayed fast = replay(tenMinutes + "@fast");
    wall = wallSeconds() - wall;
    cpu = cpuSeconds() - cpu;
    const double fastFramesPerSecond = static_cast<double>(fast.frames.size()) / wall;

    d2xx::unregisterAllBackends();
    d2xx::capture::registerReplayBackend();
    double timedWall = wallSeconds();
    const Replayed recorded = replay(timed);
    timedWall = wallSeconds() - timedWall;
    const double recordedFramesPerSecond = static_cast<double>(recorded.frames.size()) / timedWall;

    // Recording: the same line's transfers at real timing, with and without
    // the recorder; the CPU of the whole process over 10 s each.
    const auto paced = [](const std::shared_ptr<d2xx::capture::CaptureRecorder>& recorder) {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const double start = cpuSeconds();
        fullRateLine(10, [&](const Bytes& data, double) {
            if (recorder) recorder->bulkIn(kDongle, 0x81, data.data(), data.size());
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        });
        if (recorder) recorder->finish();
        return (cpuSeconds() - start) / 10 * 100;
    };
    const double without = paced(nullptr);
    std::string error;
    const double with = paced(d2xx::capture::CaptureRecorder::create((dir / "recorded.pcap").string(),
                                                                     d2xx::capture::kDefaultRecordLimit, error));
    std::filesystem::remove_all(dir);

    std::printf("{\"kind\":\"capture\",\"fast_frames\":%zu,\"fast_seconds\":%.3f,\"fast_frames_per_second\":%.0f,"
                "\"fast_times_real_time\":%.1f,\"fast_cpu_seconds\":%.3f,\"recorded_timing_frames_per_second\":%.2f,"
                "\"record_cpu_percent\":%.2f,\"no_record_cpu_percent\":%.2f,\"minute_capture_bytes\":%ju}\n",
                fast.frames.size(), wall, fastFramesPerSecond, 600 / wall, cpu, recordedFramesPerSecond, with,
                without, static_cast<std::uintmax_t>(minuteBytes));
    std::fprintf(stderr,
                 "capture: replay @fast of 10 min at full rate: %zu frames in %.2f s = %.0f frames/s, %.0fx real time "
                 "(target >= 100x)\n"
                 "capture: replay at recorded timing of 44 frames/s: %.2f frames/s (target 44 +- 1)\n"
                 "capture: CPU with --record %.2f %% of a core, without %.2f %%: +%.2f points (target <= 1)\n"
                 "capture: 1 minute at full rate: %.1f MB\n",
                 fast.frames.size(), wall, fastFramesPerSecond, 600 / wall, recordedFramesPerSecond, with, without,
                 with - without, static_cast<double>(minuteBytes) / 1e6);
    return 0;
}
