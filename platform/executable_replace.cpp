#include "platform/executable_replace.h"

#include "files/durable_file.h"
#include "shared/file_errors.h"

#include <QFile>

#include <system_error>

namespace km {

void ReplaceExecutable(const QString& source, const QString& target) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        throw FileError(FileAction::Open, source, in.errorString());
    }
    const std::string targetPath = QFile::encodeName(target).toStdString();
    FileAction action = FileAction::Create;
    try {
        DurableFile temp(targetPath, ".uj-");
        action = FileAction::Write;
        constexpr qint64 kChunk = 1 << 20;
        while (!in.atEnd()) {
            const QByteArray chunk = in.read(kChunk);
            if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
                throw FileError(FileAction::Read, source, in.errorString());
            }
            temp.Write(std::string_view(chunk.constData(), size_t(chunk.size())));
        }
        // The replace has happened once the rename has: a folder that cannot be flushed
        // fails no replace.
        temp.Commit(0755, FolderSync::BestEffort);
    } catch (const std::system_error& e) {
        throw FileError(action, target, ErrnoText(e.code().value()));
    }
}

} // namespace km
