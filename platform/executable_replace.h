#pragma once

#include <QString>

namespace km {

// Copies source over target, an executable of the system that may be running: the bytes go
// to a temporary file beside target, are flushed to disk, made executable (0755) and renamed over
// target, and the folder is flushed too. Target is always either the old or the whole new
// file, also after a crash. Throws km::Error when the copy or the rename fails;
// target is then unchanged.
void ReplaceExecutable(const QString& source, const QString& target);

} // namespace km
