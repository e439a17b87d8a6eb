#pragma once

#include "shared/delta_file.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string_view>

namespace km {

// A zstd frame of the file at newPath, made against the file at oldPath (zstd's patch-from
// mode, with a window as large as the larger file needs) or, with oldPath empty, alone.
// Throws km::Error.
QByteArray MakeFrame(const QString& oldPath, const QString& newPath);

// Decodes the current payload of the reader, against the open file oldFd (-1 for a whole
// file), into the sink piece by piece. Memory stays within the window that a file of
// maxSize bytes needs (the old file is mapped, not read); a frame that asks for more, yields
// more than expectedSize bytes, or is damaged throws km::Error.
void DecodeFrame(DeltaReader& reader, int oldFd, qint64 expectedSize,
                 const std::function<void(std::string_view)>& sink);

} // namespace km
