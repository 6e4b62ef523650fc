// The lighting-network outputs at full DMX rate: headless mode's run in this
// process over the real-time virtual interface (512 slots, about 44 frames a
// second), with sACN (universe 1) and Art-Net (port-address 0:0:1) sent out
// of lo, and listeners of our own that timestamp every packet in the kernel.
// For each output: packets a second, and the delay from the end of each
// frame on the line to the packet that carried it. Runs inside the private
// network namespace, like every run of the benchmark.
//
//   pipeline_bench outputs --seconds S
//       One measured run; prints one JSON object.
#include <QJsonDocument>
#include <QJsonObject>

#include <net/if.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "headless_run.h"
#include "measurement.h"
#include "pipeline_bench.h"
#include "stable_uuid.h"
#include "standard_outputs.h"
#include "worker_host.h"

namespace bench {
namespace {

constexpr int kSlots = 512;

QJsonObject outputFigures(const ArrivalRecorder& recorder, const d2xx::VirtualDmxInterface& line)
{
    const DatagramStats stream = statsOf(recorder.arrivals());
    const FramesCarried carried = framesCarried(recorder.arrivals(), line, kSlots);
    return {{"packets_per_second", stream.perSecond},
            {"frames_carried", static_cast<double>(carried.distinct)},
            {"torn", static_cast<double>(carried.torn)},
            {"latency_p50_ms", percentile(carried.latencyMs, 0.5)},
            {"latency_p99_ms", percentile(carried.latencyMs, 0.99)},
            {"latency_max_ms", percentile(carried.latencyMs, 1.0)}};
}

}  // namespace

int outputsCost(int argc, char** argv)
{
    const double seconds = std::stod(argValue(argc, argv, "--seconds", "20"));
    const std::int64_t offset = realtimeMinusMonotonic();
    ArrivalRecorder sacnPackets(5568, kSlots, offset, kSacnLayout);
    sacnPackets.joinGroup("239.255.0.1", ::if_nametoindex("lo"));
    ArrivalRecorder artnetPackets(6454, kSlots, offset, kArtDmxLayout);

    StandardOutputChoice choice;
    choice.sacnUniverse = 1;
    choice.artnetPortAddress = 1;
    choice.interfaceName = "lo";
    choice.sourceName = "benchmark";
    choice.cid = randomUuid();
    BridgeOptions options;
    options.outputs = choice;

    auto line = d2xx::VirtualDmxInterface::create(d2xx::VirtualDmxInterface::Mode::RealTime, kSlots);
    d2xx::registerBackend(line->backend());
    HeadlessRun run(std::move(options), 0);
    if (!run.connect()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sacnPackets.record(true);
    artnetPackets.record(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sacnPackets.record(false);
    artnetPackets.record(false);
    run.stop();
    sacnPackets.stop();
    artnetPackets.stop();

    const QJsonObject result{{"kind", "outputs"},
                             {"slots", kSlots},
                             {"seconds", seconds},
                             {"sacn", outputFigures(sacnPackets, *line)},
                             {"artnet", outputFigures(artnetPackets, *line)}};
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}

}  // namespace bench
