#include "shared/text_file.h"

#include "shared/cp1250.h"
#include "shared/file_errors.h"

#include <QFile>
#include <QSaveFile>

namespace km {

QStringList SplitLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar ch = text.at(i);
        if (ch != u'\r' && ch != u'\n') {
            continue;
        }
        lines.append(text.mid(start, i - start));
        if (ch == u'\r' && i + 1 < size && text.at(i + 1) == u'\n') {
            ++i;
        }
        start = i + 1;
    }
    if (start < size) {
        lines.append(text.mid(start));
    }
    return lines;
}

QStringList ReadTextLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileError(FileAction::Open, path, file.errorString());
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw FileError(FileAction::Read, path, file.errorString());
    }
    return SplitLines(DecodeCp1250(bytes));
}

QByteArray TextLinesBytes(const QStringList& lines) {
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes.append(EncodeCp1250(line));
        bytes.append("\r\n");
    }
    return bytes;
}

void WriteTextLines(const QString& path, const QStringList& lines) {
    WriteFileAtomically(path, TextLinesBytes(lines));
}

void WriteFileAtomically(const QString& path, const QByteArray& bytes) {
    // QSaveFile writes a temporary file in the same folder, syncs it and renames it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw FileError(FileAction::Write, path, file.errorString());
    }
}

} // namespace km
