/*
 * Checks names read from the descriptor and installs a new agent executable in place.
 * InstallExecutable copies the source in 64 KiB chunks into a temporary file created in target's
 * folder. It then flushes and syncs the file, makes it readable and executable by everyone and
 * writable by the owner, and renames it over target. Any failing step throws km::Error. Until the
 * rename succeeds, the QTemporaryFile removes its file when it goes out of scope, so a failure
 * leaves no temporary beside target.
 */
#include "watcher/agent_replacement.h"

#include "shared/error.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace km {

bool IsSingleName(const QString& name) {
    // A NUL would cut the name short once it is handed to the system as a C string.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') &&
           !name.contains(u'\0');
}

void InstallExecutable(const QString& source, const QString& target) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("Cannot open file \"%1\". %2").arg(source, in.errorString()));
    }
    const QFileInfo targetInfo(target);
    // The temporary lies in target's folder because rename replaces only within one file system.
    QTemporaryFile temp(targetInfo.absolutePath() + u'/' + targetInfo.fileName() +
                        QStringLiteral(".XXXXXX"));
    if (!temp.open()) {
        throw Error(
            QStringLiteral("Cannot create file \"%1\". %2").arg(target, temp.errorString()));
    }
    constexpr qint64 kChunk = 1 << 16;
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(kChunk);
        // An empty read without an error is the end of the file; with an error it is a read
        // failure.
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
            throw Error(
                QStringLiteral("Cannot read file \"%1\". %2").arg(source, in.errorString()));
        }
        if (temp.write(chunk) != chunk.size()) {
            throw Error(
                QStringLiteral("Cannot write file \"%1\". %2").arg(target, temp.errorString()));
        }
    }
    const auto executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::ExeOther;
    // fsync puts the bytes on disk before the rename makes them target's contents.
    if (!temp.flush() || ::fsync(temp.handle()) != 0 || !temp.setPermissions(executable)) {
        throw Error(QStringLiteral("Cannot write file \"%1\". %2").arg(target, temp.errorString()));
    }
    temp.close();
    // rename() replaces the old file in one step, also while it is a running executable.
    if (std::rename(QFile::encodeName(temp.fileName()).constData(),
                    QFile::encodeName(target).constData()) != 0) {
        throw Error(QStringLiteral("Cannot write file \"%1\". %2")
                        .arg(target, QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Only after the rename: the file now lives under target's name and must not be removed.
    temp.setAutoRemove(false);
}

} // namespace km
