#pragma once

#include <QDate>

namespace km {

// Milliseconds of timer interval per day of "Periodus" (8,640 s, as the watcher has always
// counted a day of period).
inline constexpr int kPeriodDayMs = 8640000;
// The check timer's interval at creation: the first tick five minutes after a due "auto" start.
inline constexpr int kFirstCheckDelayMs = 300000;

// The check timer's interval for a period of days: period x 8,640,000 ms. A period below one
// day counts as one day, so a hand-edited 0 or negative value never makes the timer fire
// continuously; a period too long for the timer is held at the longest interval it takes.
int PeriodIntervalMs(int periodDays);

// Whether an "auto" start is due to check: today is on or after the stored date, or the date
// lies further ahead than one period and a day, which only a clock that ran ahead when it was
// stored can make. Without the second rule one start under such a clock would silence every
// check until that far date.
bool CheckIsDue(const QDate& today, const QDate& due, int periodDays);

// The periods offered by the period list, in its item order ("4 hetente" first).
inline constexpr int kPeriodItems[] = {28, 14, 7, 1};

// The list item of a stored period, or -1 for a period the list does not offer.
int PeriodItem(int periodDays);

} // namespace km
