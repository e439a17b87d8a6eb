#pragma once

#include "shared/clock.h"

#include <QString>

#include <functional>

namespace km {

// Tells whether a window (a channel endpoint) with this caption exists now.
using WindowProbe = std::function<bool(const QString& caption)>;

// Look once, then every 300 ms; true when the window exists at a look made before 20,000 ms
// of pauses have passed (at most 67 pauses). Blocks the calling thread.
bool WaitForWindow(const QString& caption, const WindowProbe& exists, Clock& clock);
// The same wait for the window to be gone.
bool WaitForWindowGone(const QString& caption, const WindowProbe& exists, Clock& clock);

} // namespace km
