#pragma once

#include <QByteArray>
#include <QString>

namespace km {

// Replaces the file's content with the bytes through a DurableFile, for a record that must
// survive a power cut: a reader sees the old or the new file, never a part. A new file gets
// the mode any file of this process gets (0666 less the umask). Throws km::Error on failure.
void WriteFileDurably(const QString& path, const QByteArray& bytes);

} // namespace km
