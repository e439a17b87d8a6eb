/*
 * Takes a per-name instance lock as an exclusive, non-blocking flock on a file in the user's
 * runtime folder. The returned object keeps the open descriptor, and the lock stays with that
 * descriptor until it is closed. The file itself is never removed, so every start locks the same
 * file.
 */
#include "platform/instance_lock.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "platform/runtime_folder.h"
#include "shared/error.h"

#include <QFile>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace km {

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(const QString& name) {
    // Percent-encoding keeps any name a single, harmless file name.
    const QString path = RuntimeFolder() + QString::fromLatin1(QUrl::toPercentEncoding(name)) +
                         QStringLiteral(".lock");
    // O_CREAT makes the file on first use, readable only by this user (0600). An existing file is
    // reused as it is.
    FileDescriptor fd(OpenRegular(QFile::encodeName(path).toStdString(), O_RDWR | O_CREAT, 0600));
    if (!fd.Valid()) {
        throw Error(QStringLiteral("Cannot open the lock file \"%1\": %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. errno is saved
    // before the Error is built.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            return nullptr;
        }
        throw Error(QStringLiteral("Cannot lock \"%1\": %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

InstanceLock::~InstanceLock() = default;

} // namespace km
