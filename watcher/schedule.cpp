#include "watcher/schedule.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

namespace km {

int PeriodIntervalMs(int periodDays) {
    const std::int64_t days = std::max(periodDays, 1);
    const std::int64_t ms = days * kPeriodDayMs;
    return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

int PeriodItem(int periodDays) {
    const auto* found = std::find(std::begin(kPeriodItems), std::end(kPeriodItems), periodDays);
    return found == std::end(kPeriodItems) ? -1
                                           : static_cast<int>(found - std::begin(kPeriodItems));
}

} // namespace km
