#pragma once

#include "files/file_descriptor.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string_view>

namespace km {

// A delta file builds one version's tree from an earlier one. It is the line "KMDELTA 1",
// then one entry for each file its record names as written, then "end"; each line ends with
// LF, and a path (relative, '/' between folders) is the rest of its line:
//
//   same <path>                 the installed file's bytes are the new one's (its mode changes)
//   patch <bytes> <path>        a zstd frame of that many bytes follows, made against the
//                               installed file (patch-from)
//   whole <bytes> <path>        a zstd frame of the new file follows
enum class DeltaKind { Same, Patch, Whole };

struct DeltaEntry {
    DeltaKind kind = DeltaKind::Same;
    QString path;
    qint64 payloadSize = 0;
};

// Writes a new delta file entry by entry. Throws km::Error.
class DeltaWriter {
public:
    explicit DeltaWriter(const QString& path);
    // entry.payloadSize is taken from the payload.
    void Add(DeltaKind kind, const QString& path, const QByteArray& payload = {});
    // Ends the file; a writer destroyed before leaves an unfinished file that no reader takes.
    void Finish();

private:
    void Write(const QByteArray& bytes);

    QString path_;
    FileDescriptor file_;
};

// Reads a delta file entry by entry, never a byte beyond the file or an entry's payload.
// Throws km::Error naming what is wrong with the file.
class DeltaReader {
public:
    explicit DeltaReader(const QString& path);

    // The next entry, false at the end. An unread payload of the entry before is skipped.
    bool Next(DeltaEntry& entry);
    // Hands the current entry's payload to the sink piece by piece.
    void ReadPayload(const std::function<void(std::string_view)>& sink);

private:
    // Reads up to size bytes at the read position, fewer only at the end; throws when the
    // file cannot be read.
    QByteArray ReadAt(qint64 size) const;

    QString path_;
    FileDescriptor file_;
    // The file's size when opened and the read position.
    qint64 size_ = 0;
    qint64 pos_ = 0;
    qint64 payloadLeft_ = 0;
    bool ended_ = false;
};

} // namespace km
