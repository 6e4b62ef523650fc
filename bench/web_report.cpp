// The web view's rows of the report: from web_cost's set-ups (compared
// within each round, so that a busier round does not pass for a dearer
// set-up) and from web_latency's run.
#include <QJsonObject>

#include <map>

#include "report_table.h"

namespace bench {
namespace {

// One figure of each round of a set-up, by round.
std::map<int, double> byRound(const QJsonArray& runs, const QString& setUp, const char* figure)
{
    // Keyed by round, so a second run of the same set-up and round replaces the first, and the
    // order of the runs in the array does not matter. A figure absent from a run reads as 0 rather
    // than being skipped.
    std::map<int, double> values;
    for (const auto& v : runs) {
        const QJsonObject r = v.toObject();
        if (r["kind"].toString() == "web-cost" && r["setup"].toString() == setUp)
            values[r["round"].toInt()] = r[figure].toDouble();
    }
    return values;
}

// Drops the round numbers but keeps ascending round order. Two figures taken from the same set-up
// therefore line up index by index, which addCost needs when it divides one by the other.
std::vector<double> valuesOf(const std::map<int, double>& rounds)
{
    std::vector<double> values;
    for (const auto& [round, value] : rounds) values.push_back(value);
    return values;
}

// `setUp`'s figure minus the yardstick's of the same round.
std::vector<double> addedTo(const QJsonArray& runs, const QString& setUp, const QString& yardstick, const char* figure)
{
    // Pairs by round number, not by position: a round that lacks either set-up is left out. With
    // 3.0 against 2.5 in round 1 and 4.0 against 3.8 in round 2, the result is 0.5 and 0.2. Noise
    // can make a difference negative.
    const auto with = byRound(runs, setUp, figure), without = byRound(runs, yardstick, figure);
    std::vector<double> added;
    for (const auto& [round, value] : with)
        if (const auto other = without.find(round); other != without.end()) added.push_back(value - other->second);
    return added;
}

void addCost(Table& table, const QJsonArray& runs)
{
    const auto idle = valuesOf(byRound(runs, "web", "web_threads_cpu_percent_of_core"));
    // Without a "web" run none of the three cost rows is added, even if viewer runs are present.
    if (idle.empty()) return;
    const auto idleProcess = addedTo(runs, "web", "none", "cpu_percent_of_core");
    table.check(QStringLiteral("web view, no viewer: CPU of its threads"),
                targetFor(Figure::WebIdleCpuPercentOfCore, RunKind{}), median(idle),
                QStringLiteral("%1 % of one core (whole process against no --web: %2 points, noise included)")
                    .arg(range(idle, 3), range(idleProcess, 2)));

    const auto viewer = addedTo(runs, "viewer", "none", "cpu_percent_of_core");
    const auto viewerThreads = valuesOf(byRound(runs, "viewer", "web_threads_cpu_percent_of_core"));
    const auto answers = valuesOf(byRound(runs, "viewer", "viewer_answers"));
    const auto seconds = valuesOf(byRound(runs, "viewer", "seconds"));
    // The answer count also covers the second the viewers ran before the measured stretch, while
    // "seconds" covers the stretch alone. For example, 130 answers with 12 s measured give 130 /
    // 13 = 10 per second.
    std::vector<double> perSecond;
    for (std::size_t i = 0; i < answers.size() && i < seconds.size(); ++i)
        perSecond.push_back(answers[i] / (seconds[i] + 1.0));  // the viewer asked for a second before the stretch too
    table.check(QStringLiteral("web view, one viewer at 10 updates/s: CPU added"),
                targetFor(Figure::WebViewerCpuPoints, RunKind{}), median(viewer),
                QStringLiteral("%1 points (its threads %2 %; %3 answers/s)")
                    .arg(range(viewer, 2), range(viewerThreads, 2), range(perSecond, 1)));

    const auto rate = valuesOf(byRound(runs, "viewers20", "datagrams_per_second"));
    const auto gap = valuesOf(byRound(runs, "viewers20", "datagram_gap_max_ms"));
    const auto failures = valuesOf(byRound(runs, "viewers20", "viewer_failures"));
    const auto crowdCpu = addedTo(runs, "viewers20", "none", "cpu_percent_of_core");
    // Judged by the slowest round instead of the median, so one round with a slump in the stream
    // decides the row. No rounds at all count as a rate of 0.
    table.check(QStringLiteral("web view, 20 viewers: KVN datagrams/s"),
                targetFor(Figure::WebViewersDatagramsPerSecond, RunKind{}),
                rate.empty() ? 0 : *std::min_element(rate.begin(), rate.end()),
                QStringLiteral("%1 (longest gap %2 ms; CPU added %3 points; %4 unanswered)")
                    .arg(range(rate, 3), range(gap, 1), range(crowdCpu, 2), range(failures, 0)));
}

void addLatency(Table& table, const QJsonObject& r)
{
    // The check uses p99; p50 and the maximum are only shown. The three-string arg() fills %1 to
    // %3 in one go, then each later arg() takes the lowest marker left, %4 and then %5, so the
    // order of the calls matters.
    table.check(QStringLiteral("web view: frame on the line -> the page's grid (chromium)"),
                targetFor(Figure::WebGridLatencyP99Ms, RunKind{}), r["latency_p99_ms"].toDouble(),
                QStringLiteral("p50 %1 / p99 %2 / max %3 ms (%4 grid updates, %5 unmatched)")
                    .arg(num(r["latency_p50_ms"].toDouble(), 1), num(r["latency_p99_ms"].toDouble(), 1),
                         num(r["latency_max_ms"].toDouble(), 1))
                    .arg(r["grid_updates"].toInt())
                    .arg(r["unmatched"].toInt()));
}

}  // namespace

// Cost rows summarise all rounds together and come first; each web-latency run then gets a row of
// its own.
void addWebView(Table& table, const QJsonArray& runs)
{
    addCost(table, runs);
    for (const auto& v : runs)
        if (v.toObject()["kind"].toString() == "web-latency") addLatency(table, v.toObject());
}

}  // namespace bench
