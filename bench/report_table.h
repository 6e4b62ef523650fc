// The benchmark's table: each figure, its value as shown, its target and
// whether it holds. Shared by the report's parts (report.cpp, web_report.cpp).
#pragma once

#include <QJsonArray>
#include <QString>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "targets.h"

namespace bench {

inline QString num(double v, int decimals = 2) { return QString::number(v, 'f', decimals); }

class Table {
public:
    struct Row {
        QString figure, value, target;
        bool pass;
    };

    // A figure checked against `target`, or only shown when there is none.
    void check(const QString& figure, const std::optional<Target>& target, double value, const QString& shown)
    {
        if (target)
            rows_.push_back({figure, shown, target->text, meets(*target, value)});
        else
            show(figure, shown);
    }
    void show(const QString& figure, const QString& shown) { rows_.push_back({figure, shown, "-", true}); }

    const std::vector<Row>& rows() const { return rows_; }

private:
    std::vector<Row> rows_;
};

// Lowest-highest of the rounds (one number when they agree).
inline QString range(const std::vector<double>& v, int decimals)
{
    if (v.empty()) return QStringLiteral("-");
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    if (num(*low, decimals) == num(*high, decimals)) return num(*low, decimals);
    return num(*low, decimals) + "-" + num(*high, decimals);
}

// The middle round (of an even number, the higher of the two middle ones).
inline double median(std::vector<double> v)
{
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The web view's rows (web_report.cpp): its cost, its delay, the datagrams
// beside viewers.
void addWebView(Table& table, const QJsonArray& runs);

}  // namespace bench
