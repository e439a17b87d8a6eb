/*
 * Runs the date-text helpers under several default locales. It checks that a short date parses
 * back to itself, that text which is not a date throws ConversionError, and that a midnight time
 * is left out.
 */
#include "shared/dates.h"
#include "shared/error.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace km {
namespace {

class LocaleTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QString::fromUtf8(GetParam()))); }
    // Restores the C locale so that later tests don't run under this row's locale.
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

TEST_P(LocaleTest, ShortDateReadsBackAsTheSameDate) {
    for (const QDate date : {QDate(2026, 12, 17), QDate(2027, 1, 2), QDate(1999, 3, 31),
                             QDate(2049, 6, 1), QDate(2080, 2, 29)}) {
        const QString text = ShortDateText(date);
        EXPECT_EQ(ParseShortDate(text), date) << GetParam() << ": " << text.toStdString();
    }
}

TEST_P(LocaleTest, NotADateIsAConversionError) {
    EXPECT_THROW(ParseShortDate(QStringLiteral("holnap")), ConversionError);
    EXPECT_THROW(ParseShortDate(QString()), ConversionError);
}

TEST_P(LocaleTest, DateTimeTextOmitsAMidnightTime) {
    const QDate day(2026, 12, 16);
    // Half a second past midnight still counts as midnight, so only the date is written.
    EXPECT_EQ(DateTimeText(QDateTime(day, QTime(0, 0, 0, 500))), ShortDateText(day));
    const QString withTime = DateTimeText(QDateTime(day, QTime(13, 5, 9)));
    EXPECT_TRUE(withTime.startsWith(ShortDateText(day) + u' ')) << withTime.toStdString();
    // Minutes and seconds must appear zero-padded. The hour is not checked, since locales write it
    // in 12- or 24-hour form.
    EXPECT_TRUE(withTime.contains(QStringLiteral("05"))) << withTime.toStdString();
    EXPECT_TRUE(withTime.contains(QStringLiteral("09"))) << withTime.toStdString();
}

// hu_HU is the product's locale; en_US writes a two-digit year in its short format.
INSTANTIATE_TEST_SUITE_P(Locales, LocaleTest,
                         ::testing::Values("hu_HU", "en_US", "en_GB", "de_DE", "ja_JP", "C"));

} // namespace
} // namespace km
