#include "agent/log_file.h"

#include "files/folder_sharing.h"
#include "files/whole_io.h"
#include "shared/cp1250.h"
#include "shared/file_errors.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace km {

LogFile::LogFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // A shared exe folder's members all write the log: it takes the folder's sharing.
    fd_ = OpenShared(native.toStdString(), O_WRONLY | O_APPEND);
    if (fd_ < 0) {
        throw FileError(FileAction::Open, path, ErrnoText(errno));
    }
    // Stands in for opening without sharing: a second agent or any cooperating writer is
    // refused while this one holds the file.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw FileError(FileAction::Open, path,
                        error == EWOULDBLOCK
                            ? QStringLiteral("The file is used by another process.")
                            : ErrnoText(error));
    }
}

LogFile::~LogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void LogFile::WriteLine(const QString& line) {
    const QByteArray bytes = EncodeCp1250Readably(line) + "\r\n";
    // A full disk costs log lines, never the operation being logged.
    [[maybe_unused]] const int error = WriteAll(fd_, bytes.constData(), size_t(bytes.size()));
}

} // namespace km
