#include "platform/instance_lock.h"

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
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw Error(QStringLiteral("Cannot open the lock file \"%1\": %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return nullptr;
        }
        throw Error(QStringLiteral("Cannot lock \"%1\": %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() {
    ::close(fd_);
}

} // namespace km
