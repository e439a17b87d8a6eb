/*
 * Both waits run one polling loop on the given clock: look for the caption, then pause between
 * looks until the wanted presence holds or the pauses reach the limit.
 */
#include "platform/window_waits.h"

namespace km {
namespace {

constexpr int kPollMs = 300;

bool WaitFor(const QString& caption, const WindowProbe& exists, Clock& clock, bool present,
             int limitMs) {
    int waited = 0;
    bool holds = exists(caption) == present;
    while (!holds && waited < limitMs) {
        clock.Sleep(kPollMs);
        waited += kPollMs;
        holds = exists(caption) == present;
    }
    // The result rests on the pauses, not on the last look: with 20,000 ms, a look that holds
    // after 66 pauses (19,800 ms) gives true, but the look after the 67th pause (20,100 ms) gives
    // false.
    return waited < limitMs;
}

} // namespace

bool WaitForWindow(const QString& caption, const WindowProbe& exists, Clock& clock, int limitMs) {
    return WaitFor(caption, exists, clock, true, limitMs);
}

bool WaitForWindowGone(const QString& caption, const WindowProbe& exists, Clock& clock,
                       int limitMs) {
    return WaitFor(caption, exists, clock, false, limitMs);
}

} // namespace km
