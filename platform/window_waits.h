#pragma once

#include "shared/clock.h"

#include <QString>

#include <functional>

namespace km {

// Tells whether a window (a channel endpoint) with this caption exists now.
using WindowProbe = std::function<bool(const QString& caption)>;

// How long a window wait lasts at most.
inline constexpr int kWindowWaitLimitMs = 20000;

// Look once, then every 300 ms; true when the window exists at a look made before limitMs
// (above 0) of pauses have passed: at most 67 pauses for the 20,000 ms of every wait of the
// programs. Blocks the calling thread.
bool WaitForWindow(const QString& caption, const WindowProbe& exists, Clock& clock,
                   int limitMs = kWindowWaitLimitMs);
// The same wait for the window to be gone.
bool WaitForWindowGone(const QString& caption, const WindowProbe& exists, Clock& clock,
                       int limitMs = kWindowWaitLimitMs);

} // namespace km
