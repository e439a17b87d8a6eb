/*
 * Drives WaitForWindow and WaitForWindowGone with a fake clock whose time moves only when the wait
 * sleeps. Each test counts the pauses the wait takes instead of really waiting.
 */
#include "platform/window_waits.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace km {
namespace {

// Advances on Sleep only, counting the pauses.
class CountingClock final : public Clock {
public:
    QDateTime Now() const override { return start_.addMSecs(elapsed_); }
    void Sleep(int ms) override {
        elapsed_ += ms;
        ++pauses_;
    }
    int pauses() const { return pauses_; }
    qint64 elapsed() const { return elapsed_; }

private:
    QDateTime start_ = QDateTime(QDate(2026, 12, 16), QTime(10, 0));
    qint64 elapsed_ = 0;
    int pauses_ = 0;
};

TEST(WaitForWindow, PresentAtOnceReturnsWithoutPausing) {
    CountingClock clock;
    EXPECT_TRUE(WaitForWindow(
        "w", [](const QString&) { return true; }, clock));
    EXPECT_TRUE(WaitForWindowGone(
        "w", [](const QString&) { return false; }, clock));
    EXPECT_EQ(clock.pauses(), 0);
}

TEST(WaitForWindow, GivesUpAfterSixtySevenPauses) {
    CountingClock clock;
    EXPECT_FALSE(WaitForWindowGone(
        "w", [](const QString&) { return true; }, clock));
    EXPECT_EQ(clock.pauses(), 67);
    // 67 pauses that add up to 20100 ms mean 300 ms per pause.
    EXPECT_EQ(clock.elapsed(), 20100);
}

TEST(WaitForWindow, LookAfterSixtySixPausesStillCountsButNotAfterSixtySeven) {
    for (const auto& [appearsAfter, expected] :
         {std::pair{66, true}, std::pair{67, false}, std::pair{1, true}}) {
        CountingClock clock;
        // The window shows once the clock has paused appearsAfter times. With 66, the look after
        // the 66th pause finds it. With 67, the wait gives up after its 67th pause without looking
        // again.
        const bool result = WaitForWindow(
            "w", [&](const QString&) { return clock.pauses() >= appearsAfter; }, clock);
        EXPECT_EQ(result, expected) << "appears after " << appearsAfter << " pauses";
        EXPECT_EQ(clock.pauses(), appearsAfter);
    }
}

} // namespace
} // namespace km
