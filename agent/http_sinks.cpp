#include "agent/http_client.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace km {

void HttpSink::StartAt(qint64 offset, const HttpValidators&) {
    // Sinks that always start empty: the client asks them for no range.
    if (offset != 0) {
        throw Error(QStringLiteral("A letöltés nem folytatható a %1. bájttól").arg(offset));
    }
}

FileSink::FileSink(const QString& path) : path_(path) {
    const QByteArray native = QFile::encodeName(path);
    fd_ = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw Error(QStringLiteral("A fájl nem hozható létre: %1 (%2)")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
}

FileSink::~FileSink() {
    Close();
}

void FileSink::Write(const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error(QStringLiteral("A fájl nem írható: %1 (%2)")
                            .arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
        }
        data += written;
        size -= written;
    }
}

qint64 FileSink::SizeLimit() const {
    // A plain file sink takes whatever arrives; its transfer is bounded only by time.
    return std::numeric_limits<qint32>::max();
}

void FileSink::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void MemorySink::Write(const char* data, qsizetype size) {
    if (bytes_.size() + size > limit_) {
        throw Error(QStringLiteral("A válasz túl nagy (legfeljebb %1 bájt)").arg(limit_));
    }
    bytes_.append(data, size);
}

} // namespace km
