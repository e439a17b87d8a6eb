#pragma once

#include "shared/clock.h"

#include <QString>

#include <functional>

namespace km {

// The text after the last "/" or "\" of a URL or path; the whole text when it holds neither,
// empty when it ends with one. A query after the last "/" stays part of the result.
QString UrlFileName(const QString& text);

// Tells whether a window (a channel endpoint) with this caption exists now.
using WindowProbe = std::function<bool(const QString& caption)>;

// Look once, then every 300 ms; true when the window exists at a look made before 20,000 ms
// of pauses have passed (at most 67 pauses). Blocks the calling thread.
bool WaitForWindow(const QString& caption, const WindowProbe& exists, Clock& clock);
// The same wait for the window to be gone.
bool WaitForWindowGone(const QString& caption, const WindowProbe& exists, Clock& clock);

// True when the file cannot be had for exclusive writing: missing, not writable, a running
// executable, or held open by any other process.
bool FileInUse(const QString& path);

// The value of "Kormalva Verzio" in folder + "Verzio.txt" (empty when the key is missing),
// or "xxx" when that file cannot be read. The folder ends with '/'.
QString InstalledVersion(const QString& folder);

// The product folder on a product drive: the drive root's entry named like "Kormalva" without
// regard to letter case (the exact spelling preferred), as drive root + name + '/'; empty when
// the drive holds none.
QString ProductFolderOnDrive(const QString& driveRoot);

} // namespace km
