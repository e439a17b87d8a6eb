/*
 * Reads and writes the programs' Windows-1250 line files. ReadTextLines opens the path only as a
 * regular file, reads no more than the limit, then decodes and splits the text. WriteTextLines
 * encodes each line with CR LF and replaces the file atomically. Failures from the lower file
 * layer become FileError naming the action and the path.
 */
#include "shared/text_file.h"

#include "files/atomic_write.h"
#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/cp1250.h"
#include "shared/file_errors.h"

#include <QFile>

#include <fcntl.h>
#include <system_error>

namespace km {
namespace {

// Settings and descriptors are a few kilobytes; a longer file is none of them.
constexpr size_t kTextFileLimit = 4 << 20;

} // namespace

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
        // A CR directly followed by LF is one line end: "a\r\nb" gives "a", "b", while "a\r\rb"
        // gives "a", "", "b".
        if (ch == u'\r' && i + 1 < size && text.at(i + 1) == u'\n') {
            ++i;
        }
        start = i + 1;
    }
    // Text after the last line end becomes a final line. Empty text gives no lines.
    if (start < size) {
        lines.append(text.mid(start));
    }
    return lines;
}

QStringList ReadTextLines(const QString& path) {
    const FileDescriptor file(OpenRegular(QFile::encodeName(path).toStdString(), O_RDONLY));
    if (!file.Valid()) {
        throw FileError(FileAction::Open, path, ErrnoText(errno));
    }
    std::string bytes;
    // A nonzero result is an errno value that is turned into the read error.
    if (const int error = ReadAllBounded(file.Get(), bytes, kTextFileLimit)) {
        throw FileError(FileAction::Read, path, ErrnoText(error));
    }
    return SplitLines(DecodeCp1250(QByteArray::fromStdString(bytes)));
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

void WriteFileAtomically(const QString& path, const QByteArray& bytes, FolderSync sync) {
    try {
        WriteFileAtomically(QFile::encodeName(path).toStdString(),
                            std::string_view(bytes.constData(), size_t(bytes.size())), sync);
    } catch (const std::system_error& e) {
        // The errno value in the system_error's code becomes a write FileError naming the path.
        throw FileError(FileAction::Write, path, ErrnoText(e.code().value()));
    }
}

} // namespace km
