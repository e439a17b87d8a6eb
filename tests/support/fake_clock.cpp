/*
 * Records each sleep and the running total, and really sleeps at most realSleepCapMs when that is
 * positive.
 */
#include "support/fake_clock.h"

#include <QThread>

#include <algorithm>

namespace km::test {

void FakeClock::Sleep(int ms) {
    sleeps.append(ms);
    sleptMs += ms;
    if (realSleepCapMs > 0) {
        QThread::msleep(std::min(ms, realSleepCapMs));
    }
}

} // namespace km::test
