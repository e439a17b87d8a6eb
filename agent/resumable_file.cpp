#include "agent/resumable_file.h"

#include "platform/durable_file.h"
#include "platform/folder_sharing.h"
#include "shared/file_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace km {
namespace {

const QString kPartialMark = QStringLiteral(".letoltes-");
const QString kValidatorsSuffix = QStringLiteral(".jel");
// Enough of the SHA-256 to tell releases apart; the whole hash is checked before Commit.
constexpr qsizetype kKeyDigits = 16;
// The validators file is a few dozen bytes; anything longer is not ours.
constexpr qint64 kValidatorsFileLimit = 1024;

const QByteArray kETagField = "ETag: ";
const QByteArray kLastModifiedField = "Last-Modified: ";

QString PartialPrefix(const QString& fileName) {
    return u'.' + fileName + kPartialMark;
}

// Opens a file of a download with flags (O_CREAT added), made with its folder's sharing so
// that another member of a shared exe folder can continue it. One that this account may not
// write (another account's, made before the folder was shared) is started anew.
int OpenShareable(const QString& path, int flags) {
    const std::string native = QFile::encodeName(path).toStdString();
    int fd = OpenShared(native, flags | O_NOFOLLOW);
    if (fd < 0 && errno == EACCES && ::unlink(native.c_str()) == 0) {
        fd = OpenShared(native, flags | O_NOFOLLOW);
    }
    return fd;
}

// Written and read by this program only, but a file on disk: read as input to check.
HttpValidators LoadValidators(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kValidatorsFileLimit) {
        return {};
    }
    QByteArray etag;
    QByteArray lastModified;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(kETagField)) {
            etag = line.mid(kETagField.size());
        } else if (line.startsWith(kLastModifiedField)) {
            lastModified = line.mid(kLastModifiedField.size());
        }
    }
    return HttpValidators::Checked(etag, lastModified);
}

} // namespace

ResumableFile::ResumableFile(const QString& finalPath, const QByteArray& sha256Hex,
                             qint64 signedSize)
    : final_(finalPath), limit_(signedSize) {
    const QFileInfo info(finalPath);
    const QString folder = info.path() + u'/';
    const QString name =
        PartialPrefix(info.fileName()) + QString::fromLatin1(sha256Hex.left(kKeyDigits));
    temporary_ = folder + name;
    validatorsPath_ = temporary_ + kValidatorsSuffix;
    // Bytes of other content under this name (another release, or a leftover of a run that
    // could not resume) can never become this file.
    for (const QString& entry : QDir(folder).entryList({PartialPrefix(info.fileName()) + u'*'},
                                                       QDir::Files | QDir::Hidden | QDir::System)) {
        if (entry != name && entry != name + kValidatorsSuffix) {
            QFile::remove(folder + entry);
        }
    }
    fd_ = OpenShareable(temporary_, O_RDWR);
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
        const QString reason = ErrnoText(errno);
        Close();
        throw FileError(FileAction::Create, finalPath, reason);
    }
    written_ = status.st_size;
    kept_ = LoadValidators(validatorsPath_);
    if (!S_ISREG(status.st_mode) || written_ > limit_ || kept_.RangeValidator().isEmpty()) {
        // Nothing that could be continued: the transfer starts over.
        written_ = 0;
        kept_ = {};
    }
}

ResumableFile::~ResumableFile() {
    const bool continuable = written_ > 0 && !kept_.RangeValidator().isEmpty();
    Close();
    // Kept for the next try only when that try can ask for the rest.
    if (!continuable) {
        Discard();
    }
}

void ResumableFile::Close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HttpRequest ResumableFile::ResumeRequest() const {
    HttpRequest request;
    if (written_ > 0 && limit_ > 0) {
        request.resumeFrom = std::min(written_, limit_ - 1);
        request.resumeValidators = kept_;
    }
    return request;
}

void ResumableFile::StartAt(qint64 offset, const HttpValidators& validators) {
    if (fd_ < 0 || offset < 0 || offset > written_) {
        throw Error(QStringLiteral("A letöltés nem folytatható a %1. bájttól: %2")
                        .arg(offset)
                        .arg(QFileInfo(final_).fileName()));
    }
    if (::ftruncate(fd_, offset) != 0 || ::lseek(fd_, offset, SEEK_SET) != offset) {
        throw FileError(FileAction::Write, temporary_, ErrnoText(errno));
    }
    written_ = offset;
    if (offset == 0) {
        // Before any byte of the new body, so that the kept bytes and validators match.
        SaveValidators(validators);
    }
}

void ResumableFile::SaveValidators(const HttpValidators& validators) {
    kept_ = validators;
    const QByteArray native = QFile::encodeName(validatorsPath_);
    if (validators.RangeValidator().isEmpty()) {
        ::unlink(native.constData());
        return;
    }
    const QByteArray text =
        kETagField + validators.etag + '\n' + kLastModifiedField + validators.lastModified + '\n';
    const int fd = OpenShareable(validatorsPath_, O_WRONLY | O_TRUNC);
    const bool written =
        fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size());
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!written) {
        throw FileError(FileAction::Write, validatorsPath_, ErrnoText(error));
    }
}

void ResumableFile::Write(const char* data, qsizetype size) {
    if (fd_ < 0) {
        throw Error(QStringLiteral("A fájl már le van zárva: %1").arg(final_));
    }
    if (size > limit_ - written_) {
        Discard();
        throw Error(QStringLiteral("A letöltés hosszabb az aláírt %1 bájtnál: %2")
                        .arg(limit_)
                        .arg(QFileInfo(final_).fileName()));
    }
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw FileError(FileAction::Write, final_, ErrnoText(errno));
        }
        data += n;
        size -= n;
        written_ += n;
    }
}

void ResumableFile::Commit(mode_t mode) {
    if (fd_ < 0) {
        throw Error(QStringLiteral("A fájl már le van zárva: %1").arg(final_));
    }
    // The data reaches the disk before the name does, so a power cut never leaves an empty
    // file under a checked name.
    const int fd = fd_;
    fd_ = -1;
    int error = 0;
    if (::fsync(fd) != 0 || ::fchmod(fd, mode) != 0) {
        error = errno;
    } else {
        // The group of a shared exe folder goes on using the file.
        ShareLikeTarget(QFile::encodeName(final_).toStdString(), fd);
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && std::rename(QFile::encodeName(temporary_).constData(),
                                  QFile::encodeName(final_).constData()) != 0) {
        error = errno;
    }
    if (error != 0) {
        Discard();
        throw FileError(FileAction::Write, final_, ErrnoText(error));
    }
    ::unlink(QFile::encodeName(validatorsPath_).constData());
    temporary_.clear();
    written_ = -1;
    try {
        SyncFolder(QFile::encodeName(QFileInfo(final_).path()).toStdString());
    } catch (const std::system_error&) {
        // A checked file at its name is whole; a folder that cannot be flushed fails no
        // download.
    }
}

void ResumableFile::Discard() noexcept {
    Close();
    if (!temporary_.isEmpty()) {
        ::unlink(QFile::encodeName(temporary_).constData());
        ::unlink(QFile::encodeName(validatorsPath_).constData());
        temporary_.clear();
    }
    written_ = -1;
}

void RemoveSupersededPartials(const QString& finalPath, const QString& version) {
    const QFileInfo versionFolder(QFileInfo(finalPath).path());
    const QString kept = versionFolder.fileName();
    if (!kept.endsWith(version)) {
        return;
    }
    const QString prefix = kept.chopped(version.size());
    const QDir downloads = versionFolder.dir();
    for (const QString& other :
         downloads.entryList({prefix + u'*'}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (other == kept) {
            continue;
        }
        const QDir dir(downloads.filePath(other));
        for (const QString& entry : dir.entryList({QStringLiteral(".*") + kPartialMark + u'*'},
                                                  QDir::Files | QDir::Hidden | QDir::System)) {
            QFile::remove(dir.filePath(entry));
        }
    }
}

} // namespace km
