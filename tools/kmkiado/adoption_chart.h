#pragma once

#include "tools/kmkiado/adoption.h"

#include <string>

namespace km::kmkiado {

// The most versions the chart draws one by one; the others are drawn summed as one line.
inline constexpr size_t kChartVersions = 8;

// A self-contained SVG image (no script, no outside reference) of the share of each day's
// clients on each installed version: one line per version, a point per day whose tooltip
// reads "yyyy-mm-dd VERSION: N clients, S %". The versions with the most clients over all
// days are drawn one by one, the rest as one line "other versions". The table holds at least
// one day.
std::string AdoptionChart(const AdoptionTable& table);

} // namespace km::kmkiado
