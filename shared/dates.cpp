/*
 * Converts dates and times to and from the user's locale formats. The short date format is widened
 * to a four-digit year, so a written date reads back unchanged. The long time format loses its
 * time-zone part.
 */
#include "shared/dates.h"

#include "shared/error.h"
#include "shared/outside_text.h"

#include <QLocale>
#include <QRegularExpression>

namespace km {
namespace {

// The short date format with any two-digit year widened to four digits.
QString FullYearShortFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::ShortFormat);
    if (!format.contains(QStringLiteral("yyyy"))) {
        // Each run of y becomes yyyy, so a format dd.MM.yy turns into dd.MM.yyyy. A format that
        // already holds yyyy is left alone.
        static const QRegularExpression shortYear(QStringLiteral("y+"));
        format.replace(shortYear, QStringLiteral("yyyy"));
    }
    return format;
}

// The long time format without its time-zone part, which the log does not carry.
QString LongTimeFormat(const QLocale& locale) {
    // Removes each run of t together with the blanks before it, so HH:mm:ss t gives HH:mm:ss.
    static const QRegularExpression zone(QStringLiteral("\\s*t+"));
    return locale.timeFormat(QLocale::LongFormat).remove(zone).trimmed();
}

} // namespace

QString ShortDateText(const QDate& date) {
    const QLocale locale;
    return locale.toString(date, FullYearShortFormat(locale));
}

QDate ParseShortDate(const QString& text) {
    const QLocale locale;
    QDate date = locale.toDate(text.trimmed(), FullYearShortFormat(locale));
    if (!date.isValid()) {
        // Falls back to the locale's own short format, so text in that format (for example with a
        // two-digit year) still parses.
        date = locale.toDate(text.trimmed(), QLocale::ShortFormat);
    }
    if (!date.isValid()) {
        throw ConversionError(QStringLiteral("'%1' is not a valid date").arg(OutsideText(text)));
    }
    return date;
}

QString DateTimeText(const QDateTime& moment) {
    const QLocale locale;
    QString text = ShortDateText(moment.date());
    const QTime time = moment.time();
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0) {
        text += u' ' + locale.toString(time, LongTimeFormat(locale));
    }
    return text;
}

} // namespace km
