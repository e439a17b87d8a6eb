/*
 * Writes and reads the line-based delta format. The writer creates a new file exclusively and
 * writes the magic line. It then writes one header line per entry, with the payload right after,
 * and the end line on Finish. The reader refuses a final link, checks the magic, then walks
 * entries with Next. Each Next first skips any payload that ReadPayload left unread. pos_,
 * payloadLeft_ and size_ keep every read inside the size the file had at opening.
 */
#include "shared/delta_file.h"

#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/delta_record.h"
#include "shared/error.h"
#include "shared/file_errors.h"

#include <QFile>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace km {
namespace {

const QByteArray kMagic = "KMDELTA 1\n";
const QByteArray kEnd = "end";
// An entry line, its newline included, must be shorter than this; the reader takes at most
// kLineLimit - 1 bytes when looking for one.
constexpr qint64 kLineLimit = 8192;
constexpr qint64 kReadBlock = 1 << 16;

struct KindName {
    DeltaKind kind;
    QByteArray word;
    bool payload;
};
const KindName kKinds[] = {{DeltaKind::Same, "same", false},
                           {DeltaKind::Patch, "patch", true},
                           {DeltaKind::Whole, "whole", true}};

const KindName& NameOf(DeltaKind kind) {
    for (const KindName& name : kKinds) {
        if (name.kind == kind) {
            return name;
        }
    }
    throw Error(QStringLiteral("unknown delta entry"));
}

Error Damaged(const QString& what) {
    return Error(QStringLiteral("Hibás a különbségfájl: %1").arg(what));
}

} // namespace

DeltaWriter::DeltaWriter(const QString& path)
    : path_(path),
      file_(OpenRegular(QFile::encodeName(path).toStdString(), O_WRONLY | O_CREAT | O_EXCL, 0666)) {
    if (!file_.Valid()) {
        throw Error(QStringLiteral("cannot create %1: %2").arg(path, ErrnoText(errno)));
    }
    Write(kMagic);
}

void DeltaWriter::Add(DeltaKind kind, const QString& path, const QByteArray& payload) {
    if (!IsSafeRelativePath(path)) {
        throw Error(QStringLiteral("unsafe path in a delta: %1").arg(path));
    }
    const KindName& name = NameOf(kind);
    QByteArray line = name.word + ' ';
    if (name.payload) {
        // Payload entries carry the byte count between the word and the path: "patch 1234 bin/app"
        // followed by 1234 payload bytes.
        line += QByteArray::number(payload.size()) + ' ';
    }
    Write(line + path.toUtf8() + '\n');
    if (name.payload) {
        Write(payload);
    }
}

void DeltaWriter::Finish() {
    Write(kEnd + '\n');
    // A network file system may report a failed write only at the close.
    if (const int error = file_.Close(); error != 0) {
        throw Error(QStringLiteral("cannot write %1: %2").arg(path_, ErrnoText(error)));
    }
}

void DeltaWriter::Write(const QByteArray& bytes) {
    if (const int error = WriteAll(file_.Get(), bytes.constData(), size_t(bytes.size()));
        error != 0) {
        throw Error(QStringLiteral("cannot write %1: %2").arg(path_, ErrnoText(error)));
    }
}

DeltaReader::DeltaReader(const QString& path) : path_(path) {
    struct stat info {};
    file_.Reset(
        OpenRegular(QFile::encodeName(path).toStdString(), O_RDONLY, LastLink::Refused, info));
    if (!file_.Valid()) {
        throw Error(
            QStringLiteral("A különbségfájl nem olvasható: %1 (%2)").arg(path, ErrnoText(errno)));
    }
    // The size at opening bounds every later read, so bytes added to the file afterwards are never
    // read.
    size_ = qint64(info.st_size);
    if (ReadAt(kMagic.size()) != kMagic) {
        throw Damaged(QStringLiteral("nem különbségfájl"));
    }
    pos_ = kMagic.size();
}

QByteArray DeltaReader::ReadAt(qint64 size) const {
    // The request is cut to what remains before size_, and to zero once pos_ has reached it.
    QByteArray bytes(std::min(size, std::max<qint64>(size_ - pos_, 0)), Qt::Uninitialized);
    const ssize_t got = ReadFullAt(file_.Get(), bytes.data(), size_t(bytes.size()), off_t(pos_));
    if (got < 0) {
        throw Error(
            QStringLiteral("A különbségfájl nem olvasható: %1 (%2)").arg(path_, ErrnoText(errno)));
    }
    bytes.truncate(qsizetype(got));
    return bytes;
}

bool DeltaReader::Next(DeltaEntry& entry) {
    if (ended_) {
        return false;
    }
    // Skipping here lets a caller move to the next entry without reading the payload of the
    // current one.
    pos_ += payloadLeft_;
    payloadLeft_ = 0;
    // A line of kLineLimit bytes or more (its newline counted) is refused.
    QByteArray line = ReadAt(kLineLimit - 1);
    const qsizetype newline = line.indexOf('\n');
    // No newline among the bytes read means either the file ends mid-line or the line is too long;
    // both are refused as truncated.
    if (newline < 0) {
        throw Damaged(QStringLiteral("csonka"));
    }
    line.truncate(newline);
    pos_ += newline + 1;
    if (line == kEnd) {
        // Bytes after the end line make the file damaged rather than being ignored.
        if (pos_ < size_) {
            throw Damaged(QStringLiteral("a vége után is van adat"));
        }
        ended_ = true;
        return false;
    }
    const qsizetype blank = line.indexOf(' ');
    const QByteArray word = line.left(blank);
    for (const KindName& name : kKinds) {
        if (blank < 0 || name.word != word) {
            continue;
        }
        QByteArray rest = line.mid(blank + 1);
        entry = {name.kind, {}, 0};
        if (name.payload) {
            const qsizetype next = rest.indexOf(' ');
            bool ok = false;
            entry.payloadSize = rest.left(next).toLongLong(&ok);
            // The count must be non-negative, in canonical form (012 or +12 fail the round-trip
            // through QByteArray::number), and no larger than what remains of the file after this
            // line.
            if (next < 0 || !ok || entry.payloadSize < 0 ||
                QByteArray::number(entry.payloadSize) != rest.left(next) ||
                entry.payloadSize > size_ - pos_) {
                throw Damaged(QStringLiteral("hibás hossz"));
            }
            rest = rest.mid(next + 1);
            payloadLeft_ = entry.payloadSize;
        }
        entry.path = QString::fromUtf8(rest);
        // The UTF-8 round-trip refuses bytes that are not valid UTF-8, since decoding them would
        // not give the same bytes back.
        if (!IsSafeRelativePath(entry.path) || entry.path.toUtf8() != rest) {
            throw Damaged(QStringLiteral("hibás útvonal"));
        }
        return true;
    }
    throw Damaged(QStringLiteral("ismeretlen bejegyzés"));
}

void DeltaReader::ReadPayload(const std::function<void(std::string_view)>& sink) {
    while (payloadLeft_ > 0) {
        const QByteArray block = ReadAt(std::min(payloadLeft_, kReadBlock));
        // An empty read while payload bytes remain means the file ended inside the payload.
        if (block.isEmpty()) {
            throw Damaged(QStringLiteral("csonka"));
        }
        pos_ += block.size();
        payloadLeft_ -= block.size();
        sink(std::string_view(block.constData(), size_t(block.size())));
    }
}

} // namespace km
