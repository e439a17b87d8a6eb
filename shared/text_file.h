#pragma once

#include "files/durable_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace km {

// Splits text into lines ending at CR LF, a lone CR or a lone LF. A final line end does not
// start another line, so "a\r\n" gives one line.
QStringList SplitLines(const QString& text);

// Reads a Windows-1250 text file as lines. Throws km::Error when it cannot be read: also when
// something other than a regular file stands at path (a link, a folder, a FIFO), which is
// refused at once, or when it is longer than any file of the programs.
QStringList ReadTextLines(const QString& path);

// The lines in Windows-1250, each ended by CR LF.
QByteArray TextLinesBytes(const QStringList& lines);

// Writes the lines in Windows-1250, each ended by CR LF. The file is replaced atomically:
// a reader sees the old or the new file, never a part. Throws km::Error on failure.
void WriteTextLines(const QString& path, const QStringList& lines);

// Replaces the file's content atomically with the bytes (files/atomic_write.h), keeping a
// replaced file's mode and the folder's sharing. A record that must survive a power cut
// takes FolderSync::Required. Throws km::Error on failure.
void WriteFileAtomically(const QString& path, const QByteArray& bytes,
                         FolderSync sync = FolderSync::BestEffort);

} // namespace km
