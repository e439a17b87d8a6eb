#include "agent/log_file.h"

#include "files/folder_sharing.h"
#include "files/whole_io.h"
#include "shared/cp1250.h"
#include "shared/file_errors.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace km {
namespace {

// How long a line waits for another agent's line: far longer than one write takes.
constexpr int kLockTries = 200;
constexpr long kLockPauseNs = 5'000'000;

// True when the lock was taken. A holder that never lets go (any member may open the file)
// must not stop the agent: the line is then appended without it, which O_APPEND still keeps
// from overwriting another line.
bool LockForOneLine(int fd) {
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        const timespec pause{0, kLockPauseNs};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

} // namespace

LogFile::LogFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // A shared exe folder's members all write the log: it takes the folder's sharing.
    fd_.Reset(OpenShared(native.toStdString(), O_WRONLY | O_APPEND));
    if (!fd_.Valid()) {
        throw FileError(FileAction::Open, path, ErrnoText(errno));
    }
}

LogFile::~LogFile() = default;

void LogFile::WriteLine(const QString& line) {
    const QByteArray bytes = EncodeCp1250Readably(line) + "\r\n";
    const bool locked = LockForOneLine(fd_.Get());
    // A full disk costs log lines, never the operation being logged.
    [[maybe_unused]] const int error = WriteAll(fd_.Get(), bytes.constData(), size_t(bytes.size()));
    if (locked) {
        ::flock(fd_.Get(), LOCK_UN);
    }
}

} // namespace km
