#include "agent/pending_file.h"

#include "shared/file_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {
PendingFile::PendingFile(const QString& finalPath, qint64 sizeLimit)
    : final_(finalPath), limit_(sizeLimit) {
    const QFileInfo info(finalPath);
    // Left by a killed run of the same download; only one agent runs at a time.
    const QString leftovers = u'.' + info.fileName() + QStringLiteral(".letoltes-??????");
    for (const QString& name :
         QDir(info.path()).entryList({leftovers}, QDir::Files | QDir::Hidden)) {
        QFile::remove(info.path() + u'/' + name);
    }
    // Hidden and unmistakably unfinished, next to the final name so that the rename stays on
    // one file system.
    QByteArray pattern = QFile::encodeName(info.path() + QStringLiteral("/.") + info.fileName() +
                                           QStringLiteral(".letoltes-XXXXXX"));
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        throw FileError(FileAction::Create, finalPath, ErrnoText(errno));
    }
    temporary_ = QFile::decodeName(pattern);
}

PendingFile::~PendingFile() {
    Discard();
}

void PendingFile::Discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.isEmpty()) {
        ::unlink(QFile::encodeName(temporary_).constData());
        temporary_.clear();
    }
}

void PendingFile::Write(const char* data, qsizetype size) {
    if (fd_ < 0) {
        throw Error(QStringLiteral("A fájl már le van zárva: %1").arg(final_));
    }
    const bool tooLarge = size > limit_ - written_;
    qsizetype left = tooLarge ? limit_ - written_ : size;
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw FileError(FileAction::Write, final_, ErrnoText(errno));
        }
        data += n;
        left -= n;
        written_ += n;
    }
    if (tooLarge) {
        throw Error(QStringLiteral("A letöltés hosszabb az aláírt %1 bájtnál: %2")
                        .arg(limit_)
                        .arg(QFileInfo(final_).fileName()));
    }
}

void PendingFile::Commit(mode_t mode) {
    if (fd_ < 0) {
        throw Error(QStringLiteral("A fájl már le van zárva: %1").arg(final_));
    }
    // The data reaches the disk before the name does, so a power cut never leaves an empty
    // file under a checked name.
    if (::fsync(fd_) != 0 || ::fchmod(fd_, mode) != 0) {
        const QString reason = ErrnoText(errno);
        Discard();
        throw FileError(FileAction::Write, final_, reason);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const QString reason = ErrnoText(errno);
        Discard();
        throw FileError(FileAction::Write, final_, reason);
    }
    if (std::rename(QFile::encodeName(temporary_).constData(),
                    QFile::encodeName(final_).constData()) != 0) {
        const QString reason = ErrnoText(errno);
        Discard();
        throw FileError(FileAction::Write, final_, reason);
    }
    temporary_.clear();
}

} // namespace km
