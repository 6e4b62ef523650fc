// The web view's delay, frame on the line to the page's grid: headless
// mode's run in this process over the real-time virtual interface (512
// slots, about 44 frames a second), its web view on loopback, and the page
// in Debian's chromium (headless, over the DevTools pipe). An observer on
// the page notes the moment slot 1's cell changes and to what; slot 1 of
// frame k is (1 + k) mod 256, so each change names its frame, and the
// line says when each frame ended. A frame's delay runs until the grid
// shows it or a newer one. The browser's clock is set against ours
// over the pipe before and after the run. Runs inside the private network
// namespace, like every run of the benchmark.
//
//   pipeline_bench web-latency --seconds S
//       One measured run; prints one JSON object.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <thread>

#include "devtools_browser.h"
#include "headless_run.h"
#include "measurement.h"
#include "pipeline_bench.h"
#include "web_server.h"

namespace bench {
namespace {

constexpr int kSlots = 512;
constexpr int kPort = 8091;

// What the page notes: [slot 1's new text, the browser's wall clock in ms].
constexpr const char* kObserve = R"(
  (() => {
    const cell = document.querySelector('#levels td.slot');
    window.benchSeen = [];
    new MutationObserver(() => {
      window.benchSeen.push([Number(cell.textContent), performance.timeOrigin + performance.now()]);
    }).observe(cell, {childList: true, characterData: true, subtree: true});
    return true;
  })())";

// The browser's wall clock minus ours, in ms, from one round trip over the
// pipe (half its length is the error at most).
double browserClockOffsetMs(DevToolsBrowser& browser, double& roundTripMs)
{
    const auto wallMs = [] { return static_cast<double>(nanosOf(CLOCK_REALTIME)) / 1e6; };
    const double before = wallMs();
    const double theirs = browser.evaluate("performance.timeOrigin + performance.now()").toDouble();
    const double after = wallMs();
    roundTripMs = after - before;
    return theirs - (before + after) / 2;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

int webLatency(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = std::stod(argValue(argc, argv, "--seconds", "30"));

    auto line = d2xx::VirtualDmxInterface::create(d2xx::VirtualDmxInterface::Mode::RealTime, kSlots);
    d2xx::registerBackend(line->backend());
    HeadlessRun run(BridgeOptions{}, 0);
    if (!run.connect()) return 1;
    WebServer web([&run] { return run.webSource().snapshot(); });
    std::string error;
    if (!web.start("127.0.0.1", kPort, error)) {
        std::fprintf(stderr, "web-latency: %s\n", error.c_str());
        return 1;
    }

    QTemporaryDir profile;
    DevToolsBrowser browser(profile.path());
    if (!browser.started() || !browser.open(QStringLiteral("http://127.0.0.1:%1/").arg(kPort)) ||
        !waitFor([&] { return browser.evaluate("document.body.dataset.state").toString() == "ok"; },
                 std::chrono::seconds(30))) {
        std::fprintf(stderr, "web-latency: the page did not come up in chromium\n");
        return 1;
    }
    double roundTripBefore = 0, roundTripAfter = 0;
    const double offsetBefore = browserClockOffsetMs(browser, roundTripBefore);
    browser.evaluate(kObserve);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const QJsonArray seen = browser.evaluate("window.benchSeen").toArray();
    const double offsetAfter = browserClockOffsetMs(browser, roundTripAfter);
    const std::optional<std::uint64_t> lastFrame = line->lastFrameFinished();
    web.stop();
    run.stop();

    // Each change of the grid: the newest frame of the line that ended
    // before it and whose slot 1 it shows.
    const double offsetMs = (offsetBefore + offsetAfter) / 2;
    const std::int64_t toMonotonic = realtimeMinusMonotonic();
    std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> shown;  // frame, when
    int unmatched = 0;
    for (const auto& entry : seen) {
        const QJsonArray change = entry.toArray();
        const int slot1 = change[0].toInt();
        const auto shownAt = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
            static_cast<std::int64_t>((change[1].toDouble() - offsetMs) * 1e6) - toMonotonic));
        std::optional<std::uint64_t> frame;
        for (std::uint64_t k = lastFrame.value_or(0) + 1; k-- > 0;) {
            if (line->frameEnd(k) > shownAt) continue;
            if (static_cast<int>((k + 1) % 256) == slot1) frame = k;
            if (frame || line->frameEnd(k) < shownAt - std::chrono::seconds(5)) break;
        }
        if (frame && (shown.empty() || *frame > shown.back().first))
            shown.emplace_back(*frame, shownAt);
        else
            ++unmatched;
    }
    // Every frame of the line between the first and the last shown, until
    // the grid showed it or a newer one: most frames are passed over (44 a
    // second, ten updates a second), and a passed-over frame counts until
    // the newer levels are on the page.
    std::vector<double> latencyMs;
    for (std::size_t i = 1; i < shown.size(); ++i)
        for (std::uint64_t k = shown[i - 1].first + 1; k <= shown[i].first; ++k)
            latencyMs.push_back(std::chrono::duration<double, std::milli>(shown[i].second - line->frameEnd(k)).count());

    const QJsonObject result{{"kind", "web-latency"},
                             {"slots", kSlots},
                             {"seconds", seconds},
                             {"grid_updates", static_cast<double>(shown.size())},
                             {"frames", static_cast<double>(latencyMs.size())},
                             {"unmatched", unmatched},
                             {"latency_p50_ms", percentile(latencyMs, 0.5)},
                             {"latency_p99_ms", percentile(latencyMs, 0.99)},
                             {"latency_max_ms", percentile(latencyMs, 1.0)},
                             {"clock_drift_ms", offsetAfter - offsetBefore},
                             {"clock_round_trip_ms", std::max(roundTripBefore, roundTripAfter)},
                             {"load_average", loadAverage()}};
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return latencyMs.empty() ? 1 : 0;
}

}  // namespace bench
