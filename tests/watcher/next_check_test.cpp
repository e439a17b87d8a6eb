// The next-check date "Mikor" against the held clock: a date stored under a clock that ran
// ahead must not silence the checks once the clock is right again.
#include "watcher_fixture.h"

#include "shared/keys.h"
#include "shared/protocol.h"

namespace km::test {
namespace {

struct NextCheckCase {
    const char* name;
    int storedInDays; // "Mikor" as today + this many days
    int period;
    bool due;
};

class NextCheckTest : public WatcherTest, public ::testing::WithParamInterface<NextCheckCase> {};

TEST_P(NextCheckTest, AutoStartIsDueOnTheDateOrWhenItLiesBeyondAPeriodAndADay) {
    WriteEstablishedSettings();
    WriteSetting(kKeyMikor, Today(GetParam().storedInDays));
    WriteSetting(kKeyPeriodus, QString::number(GetParam().period));

    Start(kArgAuto);

    EXPECT_EQ(Core().CheckTimer().isActive(), GetParam().due);
    if (GetParam().due) {
        EXPECT_EQ(Setting(kKeyMikor), Today(GetParam().period));
        EXPECT_FALSE(Core().Quitting());
    } else {
        EXPECT_EQ(Setting(kKeyMikor), Today(GetParam().storedInDays));
        EXPECT_EQ(Core().Quitting(), GetParam().period > 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    HeldClock, NextCheckTest,
    ::testing::Values(NextCheckCase{"Today", 0, 7, true}, NextCheckCase{"Yesterday", -1, 1, true},
                      NextCheckCase{"Tomorrow", 1, 1, false},
                      NextCheckCase{"DailyADayTooFar", 2, 1, false},
                      NextCheckCase{"DailyBeyondADayTooFar", 3, 1, true},
                      NextCheckCase{"WeeklyADayTooFar", 8, 7, false},
                      NextCheckCase{"WeeklyBeyondADayTooFar", 9, 7, true},
                      // One autostart under a clock five years ahead stored this.
                      NextCheckCase{"FiveYearsOut", 5 * 365, 28, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
