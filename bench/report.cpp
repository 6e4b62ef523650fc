// The report: gathers the runs' JSON objects, prints the table with each
// figure against its target (targets.h), and writes them all to one file.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <optional>
#include <vector>

#include "pipeline_bench.h"
#include "report_table.h"
#include "targets.h"

namespace bench {
namespace {

// Turns the JSON lines left by the benchmark programs into rows of one Table. report() takes the
// file names, readRuns() makes one array of all objects, and each object's "kind" decides which
// add function turns it into rows. Those functions hand a Figure and a RunKind to targetFor(), and
// Table::check() compares the number with the limit it gets back. Peer objects go through PeerRuns
// first, because their rows compare several objects with each other. The rows stay in the order
// they were added, and report() derives the printed table, the file and the exit status from them.
QJsonArray readRuns(int count, char** files)
{
    QJsonArray runs;
    for (int i = 0; i < count; ++i) {
        QFile f(QString::fromLocal8Bit(files[i]));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // Each line is parsed by itself, so an object has to sit on one line. Blank lines,
            // such as the one after the final newline, and lines that are not a JSON object are
            // dropped.
            const auto doc = QJsonDocument::fromJson(line);
            if (doc.isObject()) runs.append(doc.object());
        }
    }
    return runs;
}

// Rows of one windowed run. A key that is absent reads as 0, false or empty, so a renamed key
// shows up as a zero rather than as an error.
void addMeasuredRun(Table& table, const QJsonObject& r)
{
    // Fields in RunKind's order: idle, xvfb, fullFrames. They choose the targets: an idle xcb run
    // with 512 slots is held to the CPU limit of 5 %, while the same run with 24 slots only shows
    // its CPU.
    const RunKind kind{!r["loaded"].toBool(), r["platform"].toString() == "xcb", r["slots"].toInt() == 512};
    const QString name = QStringLiteral("%1 %2 slots %3").arg(kind.xvfb ? "Xvfb" : "offscreen")
                             .arg(r["slots"].toInt()).arg(kind.idle ? "idle" : "loaded");
    // Only the program's numbers are checked; the reference's appear in the text for comparison.
    const QJsonObject p = r["program"].toObject();
    const QJsonObject ref = r["reference"].toObject();

    // The check uses the unrounded number and the text the rounded one: 49.8996 prints as 49.900
    // and still misses 49.9.
    table.check(name + ": datagrams/s", targetFor(Figure::DatagramsPerSecond, kind), p["per_second"].toDouble(),
                QStringLiteral("%1 (x%2 of 50; naive %3)").arg(num(p["per_second"].toDouble(), 3))
                    .arg(num(p["ratio_to_nominal"].toDouble(), 4)).arg(num(ref["per_second"].toDouble(), 3)));
    // Of the three statistics only the p99 is held to a target, and only in idle runs; the median
    // and the maximum are there to read.
    table.check(name + ": inter-arrival", targetFor(Figure::InterArrivalP99Ms, kind),
                p["inter_arrival_p99_ms"].toDouble(),
                QStringLiteral("median %1 / p99 %2 / max %3 ms; naive p99 %4, max %5 ms")
                    .arg(num(p["inter_arrival_median_ms"].toDouble()))
                    .arg(num(p["inter_arrival_p99_ms"].toDouble()))
                    .arg(num(p["inter_arrival_max_ms"].toDouble()))
                    .arg(num(ref["inter_arrival_p99_ms"].toDouble()))
                    .arg(num(ref["inter_arrival_max_ms"].toDouble())));
    table.show(name + ": machine load", QStringLiteral("1-min load average %1 before the run (%2 cores)")
                                            .arg(num(r["load_average_before"].toDouble(), 1))
                                            .arg(sysconf(_SC_NPROCESSORS_ONLN)));
    table.show(name + ": drift", QStringLiteral("%1 ms over %2 s (naive %3 ms)").arg(num(p["drift_ms"].toDouble(), 1))
                                     .arg(num(r["seconds"].toDouble(), 1)).arg(num(ref["drift_ms"].toDouble(), 1)));
    // Looked up before the row is built because the label depends on it: with a target the label
    // names the ratio being checked, without one the row is just "frames".
    const auto shownTarget = targetFor(Figure::FramesShownRatio, kind);
    table.check(name + (shownTarget ? ": frames shown/line" : ": frames"), shownTarget,
                r["frames_shown_ratio"].toDouble(),
                QStringLiteral("%1 on the line; read %2, shown %3, broadcast %4")
                    .arg(r["frames_on_line"].toInt())
                    .arg(num(r["frames_read_ratio"].toDouble(), 4))
                    .arg(num(r["frames_shown_ratio"].toDouble(), 4))
                    .arg(num(r["frames_broadcast_ratio"].toDouble(), 4)));
    table.check(name + ": latency line->datagram", targetFor(Figure::LatencyP99Ms, kind),
                r["latency_p99_ms"].toDouble(),
                QStringLiteral("median %1 / p99 %2 / max %3 ms")
                    .arg(num(r["latency_median_ms"].toDouble()))
                    .arg(num(r["latency_p99_ms"].toDouble()))
                    .arg(num(r["latency_max_ms"].toDouble())));
    // The limit is "at most 0" in every run, loaded ones too, so a single torn datagram fails the
    // row.
    const double torn = r["torn_datagrams"].toDouble();
    table.check(name + ": torn datagrams", targetFor(Figure::TornDatagrams, kind), torn, num(torn, 0));
    const double cpu = r["cpu_percent_of_core"].toDouble();
    table.check(name + ": CPU", targetFor(Figure::CpuPercentOfCore, kind), cpu, num(cpu, 1) + " % of one core");
    // The checked value is the growth, while the text shows both ends: 40.2 -> 41.0 MB is a growth
    // of 0.8 and passes the limit of 1. A process that shrank gives a negative growth and passes
    // as well.
    table.check(name + ": resident memory", targetFor(Figure::ResidentGrowthMb, kind),
                r["rss_end_mb"].toDouble() - r["rss_start_mb"].toDouble(),
                QStringLiteral("%1 -> %2 MB").arg(num(r["rss_start_mb"].toDouble(), 1))
                    .arg(num(r["rss_end_mb"].toDouble(), 1)));
}

// The two cases have limits ten times apart, 3e6 and 0.3e6 instructions, so "changing" has to
// select the Figure as well as the label. The raw count is checked and millions are shown: 2450000
// prints as 2.450 M. A default RunKind is enough since both targets hold in every run.
void addUiCost(Table& table, const QJsonObject& r)
{
    const bool changing = r["changing"].toBool();
    const double perFrame = r["instructions_per_frame"].toDouble();
    const Figure figure = changing ? Figure::UiInstructionsAllChanging : Figure::UiInstructionsNothingChanging;
    table.check(QStringLiteral("UI instructions/frame, %1 (%2)")
                    .arg(changing ? "all cells changing" : "nothing changing")
                    .arg(r["platform"].toString() == "xcb" ? "Xvfb" : "offscreen"),
                targetFor(figure, RunKind{}), perFrame, num(perFrame / 1e6, 3) + " M");
}

// The slowest re-plug is what counts: one of 1600 ms fails the 1500 ms limit whatever the median
// is. The single times are listed so that an outlier can be seen.
void addReplug(Table& table, const QJsonObject& r)
{
    QStringList times;
    for (const auto& t : r["times_ms"].toArray()) times << num(t.toDouble(), 0);
    table.check(QStringLiteral("re-plug -> first datagram with a new frame (emulated FT232R, offscreen)"),
                targetFor(Figure::ReplugToDatagramMs, RunKind{}), r["max_ms"].toDouble(),
                QStringLiteral("median %1 / max %2 ms over %3 re-plugs (%4)")
                    .arg(num(r["median_ms"].toDouble(), 0))
                    .arg(num(r["max_ms"].toDouble(), 0))
                    .arg(r["replugs"].toInt())
                    .arg(times.join(", ")));
    // The connect time is optional in the object; without this test a run that lacks it would get
    // a row reading 0 ms.
    if (r.contains("connect_ms"))
        table.check(QStringLiteral("Connect, click to return (emulated plain FT232R; window 1 s wait and Pro probe included)"),
                    std::nullopt, r["connect_ms"].toDouble(), num(r["connect_ms"].toDouble(), 0) + " ms");
}

void addCapture(Table& table, const QJsonObject& r)
{
    // A multiple of real time: ten minutes are 600 s, so the limit of 100 means replaying them in
    // 6 s or less.
    const double times = r["fast_times_real_time"].toDouble();
    table.check(QStringLiteral("capture: replay @fast of 10 min at full rate"),
                targetFor(Figure::CaptureFastTimesRealTime, RunKind{}), times,
                QStringLiteral("%1 x real time (%2 frames/s, %3 frames in %4 s)")
                    .arg(num(times, 0), num(r["fast_frames_per_second"].toDouble(), 0))
                    .arg(r["fast_frames"].toInt())
                    .arg(num(r["fast_seconds"].toDouble(), 2)));
    const double fps = r["recorded_timing_frames_per_second"].toDouble();
    // The target is an upper limit on the distance from 44, so the absolute value is needed: 30
    // frames/s would otherwise give -14 and pass. With it 43 and 45 both pass and 45.1 fails. The
    // row shows the rate itself, not the distance.
    table.check(QStringLiteral("capture: replay at the recorded timing of 44 frames/s"),
                targetFor(Figure::CaptureTimingErrorFps, RunKind{}), std::abs(fps - 44),
                num(fps, 2) + " frames/s");
    // A difference in percentage points, not a ratio: 3.40 % with recording and 2.90 % without is
    // 0.50 points. The RunKind must say idle, since this target holds in idle runs only.
    const double with = r["record_cpu_percent"].toDouble(), without = r["no_record_cpu_percent"].toDouble();
    table.check(QStringLiteral("capture: CPU --record adds (full-rate transfers at real timing)"),
                targetFor(Figure::CaptureRecordCpuPoints, RunKind{true, false, true}), with - without,
                QStringLiteral("+%1 points (%2 % with, %3 % without)").arg(num(with - without, 2), num(with, 2),
                                                                               num(without, 2)));
    table.check(QStringLiteral("capture: size of 1 minute at full rate"), std::nullopt,
                r["minute_capture_bytes"].toDouble(), num(r["minute_capture_bytes"].toDouble() / 1e6, 1) + " MB");
}

// The kind is fixed as idle, which is what brings in the 1 % CPU limit. The datagram rate uses the
// same Figure as the windowed runs, so changing that target moves both.
void addHeadless(Table& table, const QJsonObject& r)
{
    const RunKind kind{true, false, true};
    const QString name = QStringLiteral("headless %1 slots idle").arg(r["slots"].toInt());
    const double cpu = r["cpu_percent_of_core"].toDouble();
    table.check(name + ": CPU", targetFor(Figure::HeadlessCpuPercentOfCore, kind), cpu,
                num(cpu, 2) + " % of one core");
    // The resident size at "rss_mb" is checked; the peak and the process's own share are only
    // shown.
    const double rss = r["rss_mb"].toDouble();
    table.check(name + ": resident memory", targetFor(Figure::HeadlessResidentMb, kind), rss,
                QStringLiteral("%1 MB (peak %2 MB; own, not shared libraries: %3 MB)")
                    .arg(num(rss, 1))
                    .arg(num(r["rss_peak_mb"].toDouble(), 1))
                    .arg(num(r["rss_anon_mb"].toDouble(), 1)));
    table.check(name + ": datagrams/s", targetFor(Figure::DatagramsPerSecond, kind),
                r["datagrams_per_second"].toDouble(),
                QStringLiteral("%1 (%2 torn; exit status %3)").arg(num(r["datagrams_per_second"].toDouble(), 3))
                    .arg(r["torn_datagrams"].toInt()).arg(r["exit_status"].toInt()));
}

void addOutputs(Table& table, const QJsonObject& r)
{
    // One object carries both protocols under these keys, and each gets the same two rows. The
    // packet rate has no target; the p99 latency of each must stay within the same 2 ms.
    for (const auto& [key, name] : {std::pair{"sacn", "sACN"}, std::pair{"artnet", "Art-Net ArtDmx"}}) {
        const QJsonObject o = r[key].toObject();
        const QString row = QStringLiteral("%1, 512 slots (virtual line)").arg(name);
        table.check(row + ": packets/s", std::nullopt, o["packets_per_second"].toDouble(),
                    QStringLiteral("%1 (%2 frames carried, %3 torn)")
                        .arg(num(o["packets_per_second"].toDouble(), 2))
                        .arg(o["frames_carried"].toInt())
                        .arg(o["torn"].toInt()));
        table.check(row + ": latency line end -> packet", targetFor(Figure::OutputLatencyP99Ms, RunKind{}),
                    o["latency_p99_ms"].toDouble(),
                    QStringLiteral("p50 %1 / p99 %2 / max %3 ms")
                        .arg(num(o["latency_p50_ms"].toDouble(), 3))
                        .arg(num(o["latency_p99_ms"].toDouble(), 3))
                        .arg(num(o["latency_max_ms"].toDouble(), 3)));
    }
}

// Has its own CPU limit, 1.5 % instead of the 1 % of plain headless mode. Memory and datagram rate
// are only part of the text here and cannot fail the row.
void addHeadlessAllOutputs(Table& table, const QJsonObject& r)
{
    const double cpu = r["cpu_percent_of_core"].toDouble();
    table.check(QStringLiteral("headless 512 slots idle, KVN + sACN + Art-Net: CPU"),
                targetFor(Figure::HeadlessAllOutputsCpuPercentOfCore, RunKind{}), cpu,
                QStringLiteral("%1 % of one core (%2 MB resident; %3 datagrams/s)")
                    .arg(num(cpu, 2))
                    .arg(num(r["rss_mb"].toDouble(), 1))
                    .arg(num(r["datagrams_per_second"].toDouble(), 2)));
}

// The peer rows (peer_bench): per stream, each figure of the three
// subjects over the rounds (lowest-highest), and dmx2kvn's as ratios to
// OLA's of the same round; a target is held by the median round.
class PeerRuns {
public:
    // Sorts the peer objects by subject and stream, then by round. A round that reports an error
    // is kept as text only, so it never enters the figures as zeros.
    explicit PeerRuns(const QJsonArray& runs)
    {
        for (const auto& v : runs) {
            const QJsonObject r = v.toObject();
            if (r["kind"].toString() != "peer") continue;
            if (r.contains("error")) {
                errors_ << QStringLiteral("%1 %2 round %3: %4").arg(r["subject"].toString(), r["stream"].toString())
                               .arg(r["round"].toInt()).arg(r["error"].toString());
                continue;
            }
            // The inner map keeps the rounds in ascending order whatever order the files came in.
            // A second object for the same subject, stream and round replaces the earlier one.
            byKey_[key(r["subject"].toString(), r["stream"].toString())][r["round"].toInt()] = r;
        }
    }
    // Errors count as content, so a set of rounds that all failed still gets its "not measured"
    // rows.
    bool empty() const { return byKey_.empty() && errors_.isEmpty(); }
    const QStringList& errors() const { return errors_; }

    // One value per round, in round order. Two fields read for the same subject and stream
    // therefore match index by index, which delivered() and wakeups() in addPeer() rely on.
    // Without data the result is empty, which range() shows as "-" and median() turns into NaN.
    std::vector<double> values(const QString& subject, const QString& stream, const char* field) const
    {
        std::vector<double> out;
        const auto found = byKey_.find(key(subject, stream));
        if (found == byKey_.end()) return out;
        for (const auto& [round, r] : found->second) out.push_back(r[field].toDouble());
        return out;
    }
    // subject's figure / OLA's, per round that has both.
    std::vector<double> ratios(const QString& subject, const QString& stream, const char* field) const
    {
        std::vector<double> out;
        const auto mine = byKey_.find(key(subject, stream));
        const auto ola = byKey_.find(key("ola", stream));
        if (mine == byKey_.end() || ola == byKey_.end()) return out;
        // Paired by round number, not by position: if OLA's round 2 failed, rounds 1 and 3 still
        // meet their own partners and round 2 is left out. Rounds where OLA's figure is 0 are
        // skipped because there is nothing to divide by.
        for (const auto& [round, r] : mine->second)
            if (const auto o = ola->second.find(round); o != ola->second.end() && o->second[field].toDouble() > 0)
                out.push_back(r[field].toDouble() / o->second[field].toDouble());
        return out;
    }

private:
    static QString key(const QString& subject, const QString& stream) { return subject + "/" + stream; }
    std::map<QString, std::map<int, QJsonObject>> byKey_;
    QStringList errors_;
};

// Where a subject has no rounds the median is NaN, and NaN compares false with every limit, so a
// missing measurement fails its row instead of passing it.
void addPeer(Table& table, const PeerRuns& peer)
{
    // Shown without a target, so these rows do not affect the result themselves.
    for (const QString& e : peer.errors()) table.show(QStringLiteral("peer: not measured"), e);
    const QString me = QStringLiteral("dmx2kvn"), sof = QStringLiteral("dmx2kvn-send-on-frame"), ola = QStringLiteral("ola");
    const struct {
        const char* stream;
        const char* title;
    } streams[] = {{"full", "44 full frames/s"}, {"short", "500 frames/s of 24 slots"}};
    for (const auto& s : streams) {
        const QString name = QStringLiteral("vs OLA, %1").arg(s.title);
        const auto cpu = [&](const QString& who) { return range(peer.values(who, s.stream, "cpu_percent_of_core"), 2); };
        // Ratios are formed within each round and the median taken afterwards, which differs from
        // dividing medians: 1, 3, 2 against 2, 3, 5 gives 0.5, 1.0, 0.4 and so 0.5, not 2/3. With
        // two rounds the higher ratio decides: 0.7 and 0.9 miss a limit of 0.8.
        const auto cpuRatio = peer.ratios(me, s.stream, "cpu_percent_of_core");
        const auto sofCpuRatio = peer.ratios(sof, s.stream, "cpu_percent_of_core");
        table.check(name + ": CPU", targetFor(Figure::PeerCpuRatio, RunKind{}), median(cpuRatio),
                    QStringLiteral("%1 / send-on-frame %2 / OLA %3 % of one core; x%4 of OLA")
                        .arg(cpu(me), cpu(sof), cpu(ola), range(cpuRatio, 2)));
        table.check(name + ": CPU, send-on-frame", targetFor(Figure::PeerSendOnFrameCpuRatio, RunKind{}),
                    median(sofCpuRatio), QStringLiteral("x%1 of OLA").arg(range(sofCpuRatio, 2)));
        const auto latency = [&](const QString& who) {
            return range(peer.values(who, s.stream, "latency_p50_ms"), 2) + " / " +
                   range(peer.values(who, s.stream, "latency_p99_ms"), 2);
        };
        // Held to a limit in milliseconds, not to a ratio; the other two subjects' latencies are
        // only shown.
        table.check(name + ": latency p50 / p99, send-on-frame", targetFor(Figure::PeerSendOnFrameLatencyP99Ms, RunKind{}),
                    median(peer.values(sof, s.stream, "latency_p99_ms")),
                    QStringLiteral("%1 ms; dmx2kvn %2 ms; OLA %3 ms").arg(latency(sof), latency(me), latency(ola)));
        const auto delivered = [&](const QString& who) {
            const auto d = peer.values(who, s.stream, "frames_delivered");
            const auto w = peer.values(who, s.stream, "frames_written");
            std::vector<double> shares;
            // A round in which nothing was written counts as a share of 0 and so fails the target,
            // rather than dropping out.
            for (std::size_t i = 0; i < d.size() && i < w.size(); ++i) shares.push_back(w[i] > 0 ? d[i] / w[i] : 0);
            return shares;
        };
        const auto sofDelivered = delivered(sof);
        // The lowest round decides here, not the median: with a limit of 1.0, 1319 of 1320 frames
        // in one round is enough to fail. The empty case is handled first because min_element
        // would return end(), which must not be dereferenced; 0 makes it fail.
        table.check(name + ": frames delivered, send-on-frame", targetFor(Figure::PeerSendOnFrameDeliveredRatio, RunKind{}),
                    sofDelivered.empty() ? 0 : *std::min_element(sofDelivered.begin(), sofDelivered.end()),
                    QStringLiteral("%1 of those written; dmx2kvn %2; OLA %3")
                        .arg(range(sofDelivered, 4), range(delivered(me), 4), range(delivered(ola), 4)));
        const auto wakeups = [&](const QString& who) {
            const auto switches = peer.values(who, s.stream, "voluntary_switches");
            const auto written = peer.values(who, s.stream, "frames_written");
            std::vector<double> perFrame;
            for (std::size_t i = 0; i < switches.size() && i < written.size(); ++i)
                if (written[i] > 0) perFrame.push_back(switches[i] / written[i]);
            return perFrame;
        };
        const auto sofWakeups = wakeups(sof);
        table.check(name + ": wake-ups per frame, send-on-frame", targetFor(Figure::PeerSendOnFrameWakeupsPerFrame, RunKind{}),
                    median(sofWakeups),
                    QStringLiteral("%1 (voluntary context switches of the process / frames); dmx2kvn %2; OLA %3")
                        .arg(range(sofWakeups, 2), range(wakeups(me), 2), range(wakeups(ola), 2)));
        table.show(name + ": packets/s", QStringLiteral("%1 / send-on-frame %2 / OLA %3")
                                             .arg(range(peer.values(me, s.stream, "packets_per_second"), 1),
                                                  range(peer.values(sof, s.stream, "packets_per_second"), 1),
                                                  range(peer.values(ola, s.stream, "packets_per_second"), 1)));
    }
    // Memory is compared on the full-frame stream only, so it stands outside the loop over the
    // streams.
    const auto rssRatio = peer.ratios(me, "full", "rss_mb");
    table.check(QStringLiteral("vs OLA: resident memory"), targetFor(Figure::PeerResidentRatio, RunKind{}),
                median(rssRatio),
                QStringLiteral("%1 / send-on-frame %2 / OLA %3 MB; x%4 of OLA")
                    .arg(range(peer.values(me, "full", "rss_mb"), 1), range(peer.values(sof, "full", "rss_mb"), 1),
                         range(peer.values(ola, "full", "rss_mb"), 1), range(rssRatio, 2)));
    const auto idle = peer.values(me, "idle", "cpu_percent_of_core");
    const auto plain = peer.values(QStringLiteral("plain-sender"), "idle", "cpu_percent_of_core");
    // The one peer ratio made from two medians, since ratios() can only divide by OLA: 0.22 %
    // against 0.20 % gives 1.1, within 1.2. If either subject is missing, the NaN carries through
    // and the row fails.
    table.check(QStringLiteral("idle (no input): CPU vs a plain C program sending 50 datagrams/s"),
                targetFor(Figure::PeerIdleCpuRatioToPlainSender, RunKind{}), median(idle) / median(plain),
                QStringLiteral("dmx2kvn %1 %, plain C %2 % of one core").arg(range(idle, 3), range(plain, 3)));
    // Checked as a plain percentage of a core: OLA sends nothing without input, so its figure is
    // shown but not divided by.
    table.check(QStringLiteral("vs OLA, idle (no input): CPU"), targetFor(Figure::PeerIdleCpuPercentOfCore, RunKind{}),
                median(idle),
                QStringLiteral("%1 / send-on-frame %2 % of one core (50 datagrams/s); OLA %3 % (sends nothing)")
                    .arg(range(idle, 2), range(peer.values(sof, "idle", "cpu_percent_of_core"), 2),
                         range(peer.values(ola, "idle", "cpu_percent_of_core"), 2)));
}

// "-" is the mark Table::show() leaves for a row without a target. Such rows carry pass = true, so
// the mark has to be tested first or they would read PASS.
const char* resultOf(const Table::Row& row) { return row.target == "-" ? "" : row.pass ? "PASS" : "FAIL"; }

}  // namespace

// argv[2] is the file to write and argv[3] onwards are the files to read. Returns 2 when there are
// too few arguments, 1 when a row misses its target and 0 otherwise.
int report(int argc, char** argv)
{
    if (argc < 3) return 2;
    const QJsonArray runs = readRuns(argc - 3, argv + 3);

    Table table;
    // One pass over all runs per kind, so the rows are grouped by kind however the files are
    // ordered; within a kind they keep the order read.
    for (const auto& v : runs)
        if (v.toObject()["kind"].toString() == "run") addMeasuredRun(table, v.toObject());
    // A "ui-cost" object without an instruction count gets no row; it would otherwise show as 0
    // and pass.
    for (const auto& v : runs)
        if (v.toObject()["kind"].toString() == "ui-cost" && v.toObject().contains("instructions_per_frame"))
            addUiCost(table, v.toObject());
    for (const auto& v : runs)
        if (v.toObject()["kind"].toString() == "headless") addHeadless(table, v.toObject());
    for (const auto& v : runs)
        if (v.toObject()["kind"].toString() == "headless-outputs") addHeadlessAllOutputs(table, v.toObject());
    for (const auto& v : runs)
        if (v.toObject()["kind"].toString() == "outputs") addOutputs(table, v.toObject());
    for (const auto& v : runs)
        if (v.toObject()["kind"].toString() == "replug") addReplug(table, v.toObject());
    for (const auto& v : runs)
        if (v.toObject()["kind"].toString() == "capture") addCapture(table, v.toObject());
    // Skipped when there are no peer objects at all, as every checked peer row would then fail for
    // want of data.
    if (const PeerRuns peer(runs); !peer.empty()) addPeer(table, peer);
    // Gets the whole array rather than one object at a time. It has to come before the loops
    // below, which take in only the rows present by then.
    addWebView(table, runs);

    // The widest figure name has to be known before the first row is printed.
    int width = 0;
    for (const auto& row : table.rows()) width = std::max(width, static_cast<int>(row.figure.size()));
    bool allPass = true;
    QJsonArray rows;
    for (const auto& row : table.rows()) {
        // The star takes its width from the argument list. The other widths are minimums: a longer
        // value pushes its line to the right and is not cut.
        std::printf("%-*s  %-62s  %-15s %s\n", width, qPrintable(row.figure), qPrintable(row.value),
                    qPrintable(row.target), resultOf(row));
        if (row.target != "-") allPass = allPass && row.pass;
        rows.append(QJsonObject{{"figure", row.figure}, {"value", row.value}, {"target", row.target},
                                {"result", resultOf(row)}});
    }
    // The raw objects are stored beside the rows, so figures that the table rounds or leaves out
    // remain in the file.
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (out.open(QIODevice::WriteOnly))
        out.write(QJsonDocument(QJsonObject{{"table", rows}, {"runs", runs}, {"all_pass", allPass}}).toJson());
    return allPass ? 0 : 1;
}

}  // namespace bench
