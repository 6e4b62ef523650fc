// The benchmark's targets, all in one table: what each figure must reach,
// and in which runs it is held to it. In the other runs the figure is shown
// for information only.
#pragma once

#include <optional>

namespace bench {

enum class Figure {
    DatagramsPerSecond,
    InterArrivalP99Ms,
    FramesShownRatio,
    LatencyP99Ms,
    TornDatagrams,
    CpuPercentOfCore,
    ResidentGrowthMb,
    UiInstructionsAllChanging,
    UiInstructionsNothingChanging,
    ReplugToDatagramMs,
    HeadlessCpuPercentOfCore,
    HeadlessResidentMb,
    // Beside OLA's daemon on the same widget stream (peer_bench), as ratios
    // to OLA's figure in the same round.
    PeerCpuRatio,             // default mode, 44 full frames/s and 500 short frames/s
    PeerSendOnFrameCpuRatio,  // send-on-frame mode
    PeerResidentRatio,
    PeerSendOnFrameLatencyP99Ms,
    PeerSendOnFrameDeliveredRatio,  // frames delivered / frames written
    PeerIdleCpuPercentOfCore,       // default mode, no input, still sending 50 datagrams/s
    PeerSendOnFrameWakeupsPerFrame,  // voluntary context switches of the process / frames, send-on-frame
    PeerIdleCpuRatioToPlainSender,   // idle CPU / a plain C program's sending 50 datagrams/s
    // The lighting-network outputs (outputs_cost, headless --outputs).
    OutputLatencyP99Ms,                  // line end -> sACN packet, line end -> ArtDmx
    HeadlessAllOutputsCpuPercentOfCore,  // KVN, sACN and Art-Net together
    // Captures (capture_bench).
    CaptureFastTimesRealTime,     // a replay at @fast of a 10-minute full-rate capture
    CaptureTimingErrorFps,        // |frames/s - 44| replaying a 44 frames/s capture at its timing
    CaptureRecordCpuPoints,       // CPU --record adds, percentage points of one core
    // The web view (web_cost, web_latency).
    WebIdleCpuPercentOfCore,      // the web server's threads, --web with no viewer
    WebViewerCpuPoints,           // CPU one viewer at 10 updates/s adds to the process, points of one core
    WebGridLatencyP99Ms,          // frame on the line -> the page's grid in chromium
    WebViewersDatagramsPerSecond, // KVN datagrams/s beside 20 viewers (the lowest round)
};

// The runs a target holds in: idle or every one; some only under Xvfb with
// full (512-slot) frames.
enum class HeldIn { EveryRun, IdleRuns, IdleXvfbFullFrameRuns };

struct Target {
    Figure figure;
    HeldIn heldIn;
    bool atLeast;  // the figure must be at least `limit`; otherwise at most
    double limit;
    const char* text;  // as the table prints it
};

inline constexpr Target kTargets[] = {
    {Figure::DatagramsPerSecond, HeldIn::EveryRun, true, 49.9, ">= 49.9"},
    {Figure::InterArrivalP99Ms, HeldIn::IdleRuns, false, 21, "p99 <= 21 ms"},
    {Figure::FramesShownRatio, HeldIn::IdleRuns, true, 0.99, ">= 0.99"},
    {Figure::LatencyP99Ms, HeldIn::IdleRuns, false, 22, "p99 <= 22 ms"},
    {Figure::TornDatagrams, HeldIn::EveryRun, false, 0, "0"},
    {Figure::CpuPercentOfCore, HeldIn::IdleXvfbFullFrameRuns, false, 5, "<= 5 %"},
    {Figure::ResidentGrowthMb, HeldIn::EveryRun, false, 1, "growth <= 1 MB"},
    {Figure::UiInstructionsAllChanging, HeldIn::EveryRun, false, 3e6, "<= 3 M"},
    {Figure::UiInstructionsNothingChanging, HeldIn::EveryRun, false, 0.3e6, "<= 0.3 M"},
    {Figure::ReplugToDatagramMs, HeldIn::EveryRun, false, 1500, "max <= 1500 ms"},
    // Headless mode, full frames from the real-time virtual interface.
    {Figure::HeadlessCpuPercentOfCore, HeldIn::IdleRuns, false, 1, "<= 1 %"},
    {Figure::HeadlessResidentMb, HeldIn::EveryRun, false, 12, "<= 12 MB"},
    {Figure::PeerCpuRatio, HeldIn::EveryRun, false, 0.8, "<= 0.8 x OLA"},
    {Figure::PeerSendOnFrameCpuRatio, HeldIn::EveryRun, false, 0.8, "<= 0.8 x OLA"},
    {Figure::PeerResidentRatio, HeldIn::EveryRun, false, 0.6, "<= 0.6 x OLA"},
    {Figure::PeerSendOnFrameLatencyP99Ms, HeldIn::EveryRun, false, 2, "p99 <= 2 ms"},
    {Figure::PeerSendOnFrameDeliveredRatio, HeldIn::EveryRun, true, 1.0, "all"},
    {Figure::PeerIdleCpuPercentOfCore, HeldIn::EveryRun, false, 0.3, "<= 0.3 %"},
    {Figure::PeerSendOnFrameWakeupsPerFrame, HeldIn::EveryRun, false, 2, "<= 2"},
    {Figure::PeerIdleCpuRatioToPlainSender, HeldIn::EveryRun, false, 1.2, "<= 1.2 x plain C"},
    {Figure::OutputLatencyP99Ms, HeldIn::EveryRun, false, 2, "p99 <= 2 ms"},
    {Figure::HeadlessAllOutputsCpuPercentOfCore, HeldIn::EveryRun, false, 1.5, "<= 1.5 %"},
    {Figure::CaptureFastTimesRealTime, HeldIn::EveryRun, true, 100, ">= 100 x"},
    {Figure::CaptureTimingErrorFps, HeldIn::EveryRun, false, 1, "44 +- 1"},
    {Figure::CaptureRecordCpuPoints, HeldIn::IdleRuns, false, 1, "<= +1 point"},
    {Figure::WebIdleCpuPercentOfCore, HeldIn::EveryRun, false, 0.05, "<= 0.05 %"},
    {Figure::WebViewerCpuPoints, HeldIn::EveryRun, false, 0.5, "<= +0.5 point"},
    {Figure::WebGridLatencyP99Ms, HeldIn::EveryRun, false, 150, "p99 <= 150 ms"},
    {Figure::WebViewersDatagramsPerSecond, HeldIn::EveryRun, true, 49.95, "50.0"},
};

// What a run was, as far as the targets care.
struct RunKind {
    bool idle = true;
    bool xvfb = false;
    bool fullFrames = false;
};

inline bool holdsIn(HeldIn heldIn, const RunKind& run)
{
    switch (heldIn) {
    case HeldIn::EveryRun: return true;
    case HeldIn::IdleRuns: return run.idle;
    case HeldIn::IdleXvfbFullFrameRuns: return run.idle && run.xvfb && run.fullFrames;
    }
    return false;
}

// The target `figure` is held to in `run`, if any.
inline std::optional<Target> targetFor(Figure figure, const RunKind& run)
{
    for (const Target& t : kTargets)
        if (t.figure == figure && holdsIn(t.heldIn, run)) return t;
    return std::nullopt;
}

inline bool meets(const Target& t, double value) { return t.atLeast ? value >= t.limit : value <= t.limit; }

}  // namespace bench
