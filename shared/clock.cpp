/*
 * The real clock reads local wall time and sleeps the calling thread. RealClock hands out one
 * function-local static instance that the whole process shares.
 */
#include "shared/clock.h"

#include <chrono>
#include <thread>

namespace km {

QDateTime SystemClock::Now() const {
    return QDateTime::currentDateTime();
}

void SystemClock::Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Clock& RealClock() {
    static SystemClock clock;
    return clock;
}

} // namespace km
