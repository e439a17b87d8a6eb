#pragma once

#include <chrono>
#include <cstdint>

namespace km {

using TDateTime = std::chrono::system_clock::time_point;

// MS-DOS time (low 16 bits) and date (high 16 bits) in local time, seconds rounded down to
// an even number. Dates outside 1980..2107 are written as 1980-01-01 00:00:00, so that
// every archive this component writes can be read back.
uint32_t ToDosDateTime(TDateTime date);

// The date of an MS-DOS time and date; an invalid one (month 0, day beyond the month, hour 24
// and the like) reads as 1980-01-01 00:00:00 rather than making the archive unreadable.
TDateTime FromDosDateTime(uint32_t dosDateTime);

// True when the fields of an MS-DOS time and date form a real date and time.
bool IsValidDosDateTime(uint32_t dosDateTime);

inline constexpr uint32_t kDosEpoch = (1u << 5 | 1u) << 16; // 1980-01-01 00:00:00

} // namespace km
