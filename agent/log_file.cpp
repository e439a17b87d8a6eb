#include "agent/log_file.h"

#include "shared/cp1250.h"
#include "shared/error.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace km {

LogFile::LogFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    fd_ = ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw Error(QStringLiteral("Cannot open file \"%1\". %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Stands in for opening without sharing: a second agent or any cooperating writer is
    // refused while this one holds the file.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw Error(QStringLiteral("Cannot open file \"%1\". %2")
                        .arg(path, error == EWOULDBLOCK
                                       ? QStringLiteral("The file is used by another process.")
                                       : QString::fromLocal8Bit(std::strerror(error))));
    }
}

LogFile::~LogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void LogFile::WriteLine(const QString& line) {
    const QByteArray bytes = EncodeCp1250(line) + "\r\n";
    [[maybe_unused]] const ssize_t written = ::write(fd_, bytes.constData(), size_t(bytes.size()));
}

} // namespace km
