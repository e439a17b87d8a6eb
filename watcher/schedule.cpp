/*
 * Turns a period of days into the check timer's interval, decides whether an automatic start is
 * due, and maps a stored period to its list item.
 */
#include "watcher/schedule.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

namespace km {

int PeriodIntervalMs(int periodDays) {
    const std::int64_t days = std::max(periodDays, 1);
    const std::int64_t ms = days * kPeriodDayMs;
    // The interval is computed in 64 bits: 300 days give 2,592,000,000 ms, which is held at
    // INT_MAX.
    return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

bool CheckIsDue(const QDate& today, const QDate& due, int periodDays) {
    const qint64 furthest = qint64{std::max(periodDays, 1)} + 1;
    return today >= due || today.daysTo(due) > furthest;
}

int PeriodItem(int periodDays) {
    const auto* found = std::find(std::begin(kPeriodItems), std::end(kPeriodItems), periodDays);
    return found == std::end(kPeriodItems) ? -1
                                           : static_cast<int>(found - std::begin(kPeriodItems));
}

} // namespace km
