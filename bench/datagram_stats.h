// Statistics of a stream of datagrams by their arrival times: rate,
// inter-arrival median, p99 and max, and drift against a fixed period.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct DatagramStats {
    std::size_t count = 0;
    double perSecond = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
    double driftMs = 0;  // span of the run minus (count - 1) periods
};

inline DatagramStats datagramStats(const std::vector<std::int64_t>& arrivalNanos, double periodMs)
{
    DatagramStats s;
    s.count = arrivalNanos.size();
    if (s.count < 2) return s;
    std::vector<double> gaps;
    gaps.reserve(s.count - 1);
    for (std::size_t i = 1; i < s.count; ++i) gaps.push_back((arrivalNanos[i] - arrivalNanos[i - 1]) / 1e6);
    const double spanMs = (arrivalNanos.back() - arrivalNanos.front()) / 1e6;
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&](double q) { return gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(q * gaps.size()))]; };
    s.perSecond = (s.count - 1) / (spanMs / 1000.0);
    s.medianMs = at(0.5);
    s.p99Ms = at(0.99);
    s.maxMs = gaps.back();
    s.driftMs = spanMs - static_cast<double>(s.count - 1) * periodMs;
    return s;
}

inline void printDatagramStats(const std::string& label, const DatagramStats& s)
{
    std::printf("%-28s %6zu datagrams  %7.3f /s  inter-arrival median %6.2f ms  p99 %6.2f ms  max %7.2f ms  drift %+8.1f ms\n",
                label.c_str(), s.count, s.perSecond, s.medianMs, s.p99Ms, s.maxMs, s.driftMs);
}
