/*
 * Turns an AdoptionTable into one SVG document. ChartSeries first reduces the versions to at most
 * kChartVersions lines plus an "other versions" line. ChartWriter then sums each day's clients
 * once, and Svg writes the background, title and axes, followed by one line and one legend entry
 * per series, each taking the colour at its series index. Each point plots a version's share of
 * that day's clients against the day's date. Title and X read the first and last day, so the table
 * must hold at least one day.
 */
#include "tools/kmkiado/adoption_chart.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

namespace km::kmkiado {
namespace {

constexpr double kWidth = 900;
constexpr double kHeight = 460;
// The plot area spans x 80 to 720 and y 60 to 400; the space right of 720 holds the legend.
constexpr double kLeft = 80;
constexpr double kRight = 720;
constexpr double kTop = 60;
constexpr double kBottom = 400;
constexpr int kYSteps = 5;
constexpr size_t kMaxDayLabels = 10;
// There is one colour per shown version plus one for "other versions", which is always the last
// series, so the index s in Svg stays below kChartVersions + 1.
constexpr std::array<const char*, kChartVersions + 1> kColours = {"#4e79a7", "#f28e2b", "#59a14f",
                                                                  "#e15759", "#76b7b2", "#edc948",
                                                                  "#b07aa1", "#9c755f", "#7f7f7f"};
const QString kOtherVersions = QStringLiteral("other versions");

struct Series {
    QString name;
    std::vector<std::uint64_t> clients; // per day of the table
};

// The versions with the most clients over all days, in version order, then the rest summed.
std::vector<Series> ChartSeries(const AdoptionTable& table) {
    // The per-day counts are 32-bit but the totals are summed as 64-bit, so long tables do not
    // overflow.
    std::vector<std::uint64_t> totals(table.versions.size());
    for (const AdoptionTable::Day& day : table.days) {
        for (size_t v = 0; v < totals.size(); ++v) {
            totals[v] += day.clients[v];
        }
    }
    std::vector<size_t> byTotal(totals.size());
    std::iota(byTotal.begin(), byTotal.end(), size_t(0));
    // This sorts by total, most first, and stable_sort keeps ties in version order, so the older
    // version wins a tie. For example, totals {5, 9, 5} give byTotal {1, 0, 2}.
    std::stable_sort(byTotal.begin(), byTotal.end(),
                     [&totals](size_t a, size_t b) { return totals[a] > totals[b]; });
    std::vector<bool> shown(totals.size());
    for (size_t i = 0; i < byTotal.size() && i < kChartVersions; ++i) {
        shown[byTotal[i]] = true;
    }
    std::vector<Series> series;
    Series others{kOtherVersions, std::vector<std::uint64_t>(table.days.size())};
    // The versions are walked in version order, so the shown lines stay oldest first rather than
    // ordered by total.
    for (size_t v = 0; v < totals.size(); ++v) {
        std::vector<std::uint64_t> clients;
        for (const AdoptionTable::Day& day : table.days) {
            clients.push_back(day.clients[v]);
        }
        if (shown[v]) {
            series.push_back({QString::fromStdString(table.versions[v]), std::move(clients)});
        } else {
            for (size_t d = 0; d < clients.size(); ++d) {
                others.clients[d] += clients[d];
            }
        }
    }
    // An "other versions" line appears only when some version was left out. With exactly 8
    // versions there is none; with 10, the two smallest are summed into it.
    if (totals.size() > kChartVersions) {
        series.push_back(std::move(others));
    }
    return series;
}

QString Number(double value) {
    return QString::number(value, 'f', 1);
}

class ChartWriter {
public:
    // Every version, including the unknown one, counts toward a day's total, which is the
    // denominator of Share.
    explicit ChartWriter(const AdoptionTable& table) : table_(table), series_(ChartSeries(table)) {
        for (const AdoptionTable::Day& day : table.days) {
            dayTotals_.push_back(
                std::accumulate(day.clients.begin(), day.clients.end(), std::uint64_t(0)));
        }
    }

    QString Svg() const {
        QString svg =
            QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" "
                           "viewBox=\"0 0 %1 %2\" font-family=\"sans-serif\" font-size=\"12\">\n"
                           "<rect width=\"%1\" height=\"%2\" fill=\"#ffffff\"/>\n")
                .arg(kWidth)
                .arg(kHeight);
        svg += Title() + Axes();
        for (size_t s = 0; s < series_.size(); ++s) {
            svg += Line(series_[s], kColours[s]);
            svg += LegendEntry(series_[s].name, kColours[s], s);
        }
        return svg + QStringLiteral("</svg>\n");
    }

private:
    // Days are placed by their date, not their index, so missing dates leave gaps. With days 100,
    // 101 and 110 the span is 10, and day 101 lands at 80 + 640 × 1/10 = 144. A single day is
    // centred at x 400.
    double X(size_t dayIndex) const {
        const std::int64_t first = table_.days.front().day;
        const std::int64_t span = table_.days.back().day - first;
        if (span == 0) {
            return (kLeft + kRight) / 2;
        }
        return kLeft + (kRight - kLeft) * double(table_.days[dayIndex].day - first) / double(span);
    }

    // The share of the day's clients, so that days with fewer clients (weekends) do not hide
    // how far a version has come.
    double Share(size_t dayIndex, std::uint64_t clients) const {
        return 100.0 * double(clients) / double(dayTotals_[dayIndex]);
    }

    // This maps 0 % to y 400 and 100 % to y 60, so 50 % lands at 400 − 340 × 0.5 = 230.
    static double Y(double percent) { return kBottom - (kBottom - kTop) * percent / 100.0; }

    QString Title() const {
        return QStringLiteral("<text x=\"%1\" y=\"28\" font-size=\"16\" font-weight=\"bold\">"
                              "Share of the clients on each installed version, %2 to %3</text>\n")
            .arg(kLeft)
            .arg(DayText(table_.days.front().day), DayText(table_.days.back().day));
    }

    QString Axes() const {
        QString svg;
        for (int i = 0; i <= kYSteps; ++i) {
            // The grid lines fall at 0, 20, 40, 60, 80 and 100 %. Each label's baseline sits 4 px
            // below its line so the text lines up with it.
            const int percent = i * 100 / kYSteps;
            const double y = Y(percent);
            svg +=
                QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" stroke=\"#dddddd\"/>"
                               "<text x=\"%4\" y=\"%5\" text-anchor=\"end\">%6</text>\n")
                    .arg(kLeft)
                    .arg(Number(y))
                    .arg(kRight)
                    .arg(kLeft - 8)
                    .arg(Number(y + 4))
                    .arg(QStringLiteral("%1 %").arg(percent));
        }
        // This labels every ceil(days / 10)-th day, so at most 10 labels appear. For example, 25
        // days give a step of 3 and labels at days 0, 3, …, 24. mid(5) drops the "yyyy-" part,
        // leaving "mm-dd".
        const size_t every = (table_.days.size() + kMaxDayLabels - 1) / kMaxDayLabels;
        for (size_t d = 0; d < table_.days.size(); d += every) {
            svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">%3</text>\n")
                       .arg(Number(X(d)))
                       .arg(kBottom + 20)
                       .arg(DayText(table_.days[d].day).mid(5));
        }
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">day</text>\n"
                              "<text x=\"20\" y=\"%3\" text-anchor=\"middle\" "
                              "transform=\"rotate(-90 20 %3)\">clients of the day</text>\n")
                   .arg((kLeft + kRight) / 2)
                   .arg(kBottom + 45)
                   .arg((kTop + kBottom) / 2);
        return svg;
    }

    // Version texts are checked to be digits, dots and "v" (or "xxx"): nothing to escape.
    QString Line(const Series& series, const char* colour) const {
        QString points;
        QString marks;
        for (size_t d = 0; d < series.clients.size(); ++d) {
            const QString x = Number(X(d));
            const double share = Share(d, series.clients[d]);
            const QString y = Number(Y(share));
            // The polyline points are "x,y" pairs separated by spaces. Each day also gets a circle
            // whose title element shows as its tooltip.
            points += x + QLatin1Char(',') + y + QLatin1Char(' ');
            marks += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"%3\"><title>%4 "
                                    "%5: %6 clients, %7 %</title></circle>\n")
                         .arg(x, y, QLatin1String(colour), DayText(table_.days[d].day), series.name)
                         .arg(series.clients[d])
                         .arg(Number(share));
        }
        // trimmed removes the space left after the last point.
        return QStringLiteral("<polyline fill=\"none\" stroke=\"%1\" stroke-width=\"2\" "
                              "points=\"%2\"/>\n")
                   .arg(QLatin1String(colour), points.trimmed()) +
               marks;
    }

    static QString LegendEntry(const QString& name, const char* colour, size_t index) {
        // Legend entries stack 22 px apart, starting at the top of the plot: a colour square
        // first, then the name 22 px to its right.
        const double y = kTop + 22.0 * double(index);
        return QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"14\" height=\"14\" fill=\"%3\"/>"
                              "<text x=\"%4\" y=\"%5\">%6</text>\n")
            .arg(kRight + 30)
            .arg(y)
            .arg(QLatin1String(colour))
            .arg(kRight + 52)
            .arg(y + 12)
            .arg(name);
    }

    // This only refers to the table, so the writer must not outlive it. AdoptionChart uses it only
    // as a temporary within the call.
    const AdoptionTable& table_;
    std::vector<Series> series_;
    std::vector<std::uint64_t> dayTotals_;
};

} // namespace

std::string AdoptionChart(const AdoptionTable& table) {
    return ChartWriter(table).Svg().toStdString();
}

} // namespace km::kmkiado
