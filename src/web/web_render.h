// What the web view answers, as text: the Prometheus metrics and the JSON
// state of one snapshot. Pure: no I/O, no clock; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "web_snapshot.h"

// Rates over the last second or so, from two snapshots the server took;
// unknown until it has two.
struct WebRates {
    bool known = false;
    double framesPerSecond = 0;
    double kvnPerSecond = 0;
};

// The Prometheus text format (version 0.0.4): every metric with HELP and
// TYPE, counters ending in _total, label values escaped.
std::string metricsText(const WebSnapshot& snapshot);

// The same state as one JSON object, with the levels and the rates.
std::string statusJson(const WebSnapshot& snapshot, const WebRates& rates);

// A JSON string literal of `text` (quotes included): quotes, backslashes and
// control bytes escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string jsonString(std::string_view text);
