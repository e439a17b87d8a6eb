#include "agent/resumable_file.h"

#include "agent/agent_texts.h"
#include "files/beneath_folder.h"
#include "files/folder_sharing.h"
#include "files/own_name.h"
#include "files/whole_io.h"
#include "shared/file_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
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
constexpr size_t kValidatorsFileLimit = 1024;

const QByteArray kETagField = "ETag: ";
const QByteArray kLastModifiedField = "Last-Modified: ";

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString PartialPrefix(const QString& fileName) {
    return u'.' + fileName + kPartialMark;
}

// Opens a file of a download with flags (O_CREAT added), made with its folder's sharing so
// that another member of a shared exe folder can continue it. One that this account may not
// write (another account's, made before the folder was shared) is started anew.
int OpenShareable(const QString& path, int flags) {
    const std::string native = Native(path);
    int fd = OpenShared(native, flags);
    if (fd < 0 && errno == EACCES && ::unlink(native.c_str()) == 0) {
        fd = OpenShared(native, flags);
    }
    return fd;
}

// Written and read by this program only, but a file on disk: read as input to check.
HttpValidators LoadValidators(const QString& path) {
    std::string bytes;
    if (ReadFileBounded(Native(path), bytes, kValidatorsFileLimit) != 0) {
        return {};
    }
    QByteArray etag;
    QByteArray lastModified;
    for (const QByteArray& line : QByteArray::fromStdString(bytes).split('\n')) {
        if (line.startsWith(kETagField)) {
            etag = line.mid(kETagField.size());
        } else if (line.startsWith(kLastModifiedField)) {
            lastModified = line.mid(kLastModifiedField.size());
        }
    }
    return HttpValidators::Checked(etag, lastModified);
}

// Removes an entry of a partial download's name, whatever it is.
void RemoveEntry(const QString& path) {
    std::string failedAt;
    RemoveTree(Native(path), failedAt);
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
    for (const QString& entry :
         QDir(folder).entryList({PartialPrefix(info.fileName()) + u'*'},
                                QDir::AllEntries | QDir::Hidden | QDir::System)) {
        if (entry != name && entry != name + kValidatorsSuffix) {
            RemoveEntry(folder + entry);
        }
    }
    ClearForeign(temporary_);
    ClearForeign(validatorsPath_);
    // A folder at the final name would refuse the checked file after the whole transfer.
    ClearForeign(final_);
    FileDescriptor fd(OpenShareable(temporary_, O_RDWR));
    struct stat status {};
    if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0) {
        throw FileError(FileAction::Create, finalPath, ErrnoText(errno));
    }
    file_.emplace(Native(final_), Native(temporary_), std::move(fd));
    written_ = status.st_size;
    kept_ = LoadValidators(validatorsPath_);
    if (written_ > limit_ || kept_.RangeValidator().isEmpty()) {
        // Nothing that could be continued: the transfer starts over.
        written_ = 0;
        kept_ = {};
    }
}

ResumableFile::~ResumableFile() {
    // Kept for the next try only when that try can ask for the rest.
    if (written_ > 0 && !kept_.RangeValidator().isEmpty() && file_) {
        file_->Keep();
    } else {
        Discard();
    }
}

void ResumableFile::ClearForeign(const QString& path) {
    try {
        if (ClearForeignEntry(Native(path))) {
            removed_.append(path);
        }
    } catch (const std::system_error& e) {
        throw FileError(FileAction::Create, path, ErrnoText(e.code().value()));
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
    if (!file_ || file_->Descriptor() < 0 || offset < 0 || offset > written_) {
        throw Error(agent_texts::kCannotResumeFileAt.arg(offset).arg(QFileInfo(final_).fileName()));
    }
    const int fd = file_->Descriptor();
    if (::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) != offset) {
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
    if (validators.RangeValidator().isEmpty()) {
        ::unlink(Native(validatorsPath_).c_str());
        return;
    }
    const QByteArray text =
        kETagField + validators.etag + '\n' + kLastModifiedField + validators.lastModified + '\n';
    const FileDescriptor fd(OpenShareable(validatorsPath_, O_WRONLY | O_TRUNC));
    const int error =
        fd.Valid() ? WriteAll(fd.Get(), text.constData(), size_t(text.size())) : errno;
    if (error != 0) {
        throw FileError(FileAction::Write, validatorsPath_, ErrnoText(error));
    }
}

void ResumableFile::Write(const char* data, qsizetype size) {
    if (!file_ || file_->Descriptor() < 0) {
        throw Error(agent_texts::kFileAlreadyClosed.arg(final_));
    }
    if (size > limit_ - written_) {
        Discard();
        throw Error(agent_texts::kLongerThanSigned.arg(limit_).arg(QFileInfo(final_).fileName()));
    }
    if (const int error = WriteAll(file_->Descriptor(), data, size_t(size))) {
        throw FileError(FileAction::Write, final_, ErrnoText(error));
    }
    written_ += size;
}

void ResumableFile::Commit(mode_t mode) {
    if (!file_ || file_->Descriptor() < 0) {
        throw Error(agent_texts::kFileAlreadyClosed.arg(final_));
    }
    try {
        // A checked file at its name is whole; a folder that cannot be flushed fails no
        // download.
        file_->Commit(mode, FolderSync::BestEffort);
    } catch (const std::system_error& e) {
        Discard();
        throw FileError(FileAction::Write, final_, ErrnoText(e.code().value()));
    }
    ::unlink(Native(validatorsPath_).c_str());
    file_.reset();
    temporary_.clear();
    written_ = -1;
}

void ResumableFile::Discard() noexcept {
    if (file_) {
        file_->Discard();
        file_.reset();
    }
    if (!temporary_.isEmpty()) {
        ::unlink(Native(validatorsPath_).c_str());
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
            RemoveEntry(dir.filePath(entry));
        }
    }
}

} // namespace km
