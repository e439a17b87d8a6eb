#include "shared/text_file.h"

#include "platform/durable_file.h"
#include "platform/process_umask.h"
#include "shared/cp1250.h"
#include "shared/file_errors.h"

#include <QFile>

#include <sys/stat.h>
#include <system_error>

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
    const std::string target = QFile::encodeName(path).toStdString();
    // A file replaced keeps its mode (a private one stays private), a new one takes the
    // umask's; either takes the folder's sharing, so every member can write it again.
    struct stat existing {};
    const mode_t mode =
        ::stat(target.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0666 & ~ProcessUmask();
    try {
        DurableFile file(target, ".uj-");
        file.Write(std::string_view(bytes.constData(), size_t(bytes.size())));
        file.Commit(mode, FolderSync::BestEffort);
    } catch (const std::system_error& e) {
        throw FileError(FileAction::Write, path, ErrnoText(e.code().value()));
    }
}

} // namespace km
