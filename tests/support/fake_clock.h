#pragma once

#include "shared/clock.h"

#include <QDateTime>
#include <QList>

namespace km::test {

// A clock whose time stands still where the test puts it. Sleeps are recorded; they take no
// real time beyond realSleepCapMs each (0: none), which tests with a real second process use
// for the 300 ms polls of the window waits.
class FakeClock final : public Clock {
public:
    QDateTime Now() const override { return now; }
    void Sleep(int ms) override;

    QDateTime now{QDate(2024, 5, 10), QTime(9, 30)};
    int realSleepCapMs = 0;
    // Each sleep, and all of them together.
    QList<int> sleeps;
    qint64 sleptMs = 0;
};

} // namespace km::test
