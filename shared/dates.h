#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

namespace km {

// A date in the user's short date format, with the year always written in full, so that it
// reads back as the same date whatever the format's year width.
QString ShortDateText(const QDate& date);

// Reads a date written by ShortDateText (or in the plain short format). Throws
// km::ConversionError when the text is not a date in that format.
QDate ParseShortDate(const QString& text);

// The log's date-time text: the short date, then a blank and the long time unless the time
// of day is exactly 00:00:00.
QString DateTimeText(const QDateTime& moment);

} // namespace km
