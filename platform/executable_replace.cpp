#include "platform/executable_replace.h"

#include "shared/file_errors.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace km {
namespace {

// A rename is durable only once the folder that holds the new name is on disk. The replace
// has happened by then, so a failure here is no failure of the replace.
void SyncFolder(const QString& folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

void ReplaceExecutable(const QString& source, const QString& target) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        throw FileError(FileAction::Open, source, in.errorString());
    }
    const QFileInfo targetInfo(target);
    QTemporaryFile temp(targetInfo.absoluteFilePath() + QStringLiteral(".uj-XXXXXX"));
    if (!temp.open()) {
        throw FileError(FileAction::Create, target, temp.errorString());
    }
    constexpr qint64 kChunk = 1 << 20;
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(kChunk);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
            throw FileError(FileAction::Read, source, in.errorString());
        }
        if (temp.write(chunk) != chunk.size()) {
            throw FileError(FileAction::Write, target, temp.errorString());
        }
    }
    const auto executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::ExeOther;
    if (!temp.flush() || ::fsync(temp.handle()) != 0 || !temp.setPermissions(executable)) {
        throw FileError(FileAction::Write, target, temp.errorString());
    }
    temp.close();
    // rename(2) replaces the old file in one step, also while it is a running executable.
    if (std::rename(QFile::encodeName(temp.fileName()).constData(),
                    QFile::encodeName(target).constData()) != 0) {
        throw FileError(FileAction::Write, target, ErrnoText(errno));
    }
    temp.setAutoRemove(false);
    SyncFolder(targetInfo.absolutePath());
}

} // namespace km
