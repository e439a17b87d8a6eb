#pragma once

#include <QString>

namespace km {

// True when a name taken from the version descriptor can serve as one file or folder name in
// the exe folder: not empty, not "." or "..", and without a path separator.
bool IsSingleName(const QString& name);

// Copies the new agent executable over target: the bytes go to a temporary file beside target,
// which becomes executable and is then renamed over it, so the agent's file is never seen
// half written. Throws km::Error when any step fails; target is then unchanged.
void InstallExecutable(const QString& source, const QString& target);

} // namespace km
