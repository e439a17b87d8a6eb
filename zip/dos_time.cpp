/*
 * Converts between system clock times and packed MS-DOS local date and time, checking the packed
 * fields before reading them back. Out-of-range or invalid values map to kDosEpoch.
 */
#include "zip/dos_time.h"

#include <ctime>

namespace km {

namespace {

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

} // namespace

uint32_t ToDosDateTime(TDateTime date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return kDosEpoch;
    }
    int year = local.tm_year + 1900;
    // Seven bits of year counted from 1980 hold only 1980 through 2107.
    if (year < 1980 || year > 2107) {
        return kDosEpoch;
    }
    // The date holds the year offset in bits 9-15, the month in 5-8 and the day in 0-4. The time
    // holds the hour in 11-15, the minute in 5-10 and halved seconds in 0-4. Example: 2024-03-15
    // 13:45:31 packs 44, 3, 15 and 13, 45, 15.
    uint32_t dosDate = (static_cast<uint32_t>(year - 1980) << 9) |
                       (static_cast<uint32_t>(local.tm_mon + 1) << 5) |
                       static_cast<uint32_t>(local.tm_mday);
    // A leap second of 60 is clamped so that the halved value stays a valid 29.
    int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    uint32_t dosTime = (static_cast<uint32_t>(local.tm_hour) << 11) |
                       (static_cast<uint32_t>(local.tm_min) << 5) |
                       static_cast<uint32_t>(second / 2);
    return dosDate << 16 | dosTime;
}

bool IsValidDosDateTime(uint32_t dosDateTime) {
    uint32_t dosDate = dosDateTime >> 16;
    // The 7-bit year field always falls in 1980..2107, so only month, day and time need checking.
    // DaysInMonth refuses 29 February outside leap years such as 2100.
    int year = static_cast<int>(dosDate >> 9) + 1980;
    int month = static_cast<int>((dosDate >> 5) & 0x0F);
    int day = static_cast<int>(dosDate & 0x1F);
    int hour = static_cast<int>((dosDateTime >> 11) & 0x1F);
    int minute = static_cast<int>((dosDateTime >> 5) & 0x3F);
    int second = static_cast<int>(dosDateTime & 0x1F) * 2;
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour < 24 &&
           minute < 60 && second < 60;
}

TDateTime FromDosDateTime(uint32_t dosDateTime) {
    if (!IsValidDosDateTime(dosDateTime)) {
        dosDateTime = kDosEpoch;
    }
    uint32_t dosDate = dosDateTime >> 16;
    std::tm local{};
    // tm_year counts from 1900, so the 1980-based field gains 80.
    local.tm_year = static_cast<int>(dosDate >> 9) + 80;
    local.tm_mon = static_cast<int>((dosDate >> 5) & 0x0F) - 1;
    local.tm_mday = static_cast<int>(dosDate & 0x1F);
    local.tm_hour = static_cast<int>((dosDateTime >> 11) & 0x1F);
    local.tm_min = static_cast<int>((dosDateTime >> 5) & 0x3F);
    local.tm_sec = static_cast<int>(dosDateTime & 0x1F) * 2;
    // The value -1 lets mktime decide whether daylight saving applied at that local time.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

} // namespace km
