#include "platform/window_waits.h"

namespace km {
namespace {

constexpr int kPollMs = 300;
constexpr int kWaitLimitMs = 20000;

bool WaitFor(const QString& caption, const WindowProbe& exists, Clock& clock, bool present) {
    int waited = 0;
    bool holds = exists(caption) == present;
    while (!holds && waited < kWaitLimitMs) {
        clock.Sleep(kPollMs);
        waited += kPollMs;
        holds = exists(caption) == present;
    }
    return waited < kWaitLimitMs;
}

} // namespace

bool WaitForWindow(const QString& caption, const WindowProbe& exists, Clock& clock) {
    return WaitFor(caption, exists, clock, true);
}

bool WaitForWindowGone(const QString& caption, const WindowProbe& exists, Clock& clock) {
    return WaitFor(caption, exists, clock, false);
}

} // namespace km
