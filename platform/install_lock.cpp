#include "platform/install_lock.h"

#include "files/folder_sharing.h"
#include "shared/file_errors.h"
#include "shared/outside_text.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {
namespace {

// The heartbeat line comes first and keeps its width, so a beat rewrites it in place.
constexpr int kBeatDigits = 20;
const QByteArray kBeatKey = "utes=";
constexpr qsizetype kMaxRecord = 4096;

QString ReadTrimmed(const char* path) {
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.read(256)).trimmed()
                                          : QString();
}

// The start time of a process in clock ticks after boot; 0 when unknown, -1 when none runs.
qint64 StartTimeOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        if (stat.error() == QFileDevice::OpenError && !QFileInfo::exists(stat.fileName())) {
            return -1;
        }
        // Hidden (hidepid): ask the kernel whether the pid lives at all.
        return ::kill(pid_t(pid), 0) == 0 || errno == EPERM ? 0 : -1;
    }
    const QByteArray text = stat.readAll();
    // The command name may hold anything, so fields count from the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Field 22 of the line is the 20th after the name.
    return fields.size() > 19 ? fields[19].toLongLong() : 0;
}

QByteArray RecordText(const InstallOwner& owner) {
    return kBeatKey + QByteArray::number(owner.beat).rightJustified(kBeatDigits, '0') + '\n' +
           "gep=" + owner.host.toUtf8() + '\n' + "boot=" + owner.bootId.toLatin1() + '\n' +
           "pid=" + QByteArray::number(owner.pid) + '\n' +
           "indulas=" + QByteArray::number(owner.startTime) + '\n';
}

InstallOwner ParseRecord(const QByteArray& text) {
    InstallOwner owner;
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        const QByteArray key = line.left(eq);
        const QByteArray value = line.mid(eq + 1);
        if (key == "utes") {
            owner.beat = value.toULongLong();
        } else if (key == "gep") {
            owner.host = QString::fromUtf8(value);
        } else if (key == "boot") {
            owner.bootId = QString::fromLatin1(value);
        } else if (key == "pid") {
            owner.pid = value.toLongLong();
        } else if (key == "indulas") {
            owner.startTime = value.toULongLong();
        }
    }
    return owner;
}

InstallOwner ReadRecord(int fd) {
    QByteArray text(kMaxRecord, Qt::Uninitialized);
    const ssize_t size = ::pread(fd, text.data(), size_t(text.size()), 0);
    text.truncate(size > 0 ? qsizetype(size) : 0);
    return ParseRecord(text);
}

bool SameOwner(const InstallOwner& a, const InstallOwner& b) {
    return a.host == b.host && a.bootId == b.bootId && a.pid == b.pid && a.startTime == b.startTime;
}

// F_OFD_SETLK: owned by the open file, not the process, so the heartbeat thread and any other
// descriptor of this process cannot drop it by closing the file.
int RecordLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

} // namespace

QString InstallOwner::Describe() const {
    // Any member that takes the lock writes the record: its host name is outside text.
    return QStringLiteral("%1, %2").arg(OutsideText(host)).arg(pid);
}

InstallOwner InstallOwner::Self() {
    InstallOwner self;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    self.host = QString::fromUtf8(host);
    self.bootId = ReadTrimmed("/proc/sys/kernel/random/boot_id");
    self.pid = ::getpid();
    self.startTime = quint64(std::max<qint64>(StartTimeOf(self.pid), 0));
    return self;
}

InstallLock::InstallLock(QString lockPath, std::chrono::milliseconds staleAfter)
    : path_(std::move(lockPath)), staleAfter_(staleAfter), self_(InstallOwner::Self()) {}

InstallLock::~InstallLock() {
    Release();
}

void InstallLock::Open() {
    if (fd_ >= 0) {
        return;
    }
    // Made readable and writable for the folder's group: every member takes it.
    fd_ = OpenShared(QFile::encodeName(path_).toStdString(), O_RDWR | O_NOFOLLOW);
    if (fd_ < 0) {
        throw FileError(FileAction::Open, path_, ErrnoText(errno));
    }
}

bool InstallLock::HeldElsewhere() {
    if (Held()) {
        return false;
    }
    Open();
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
        holder_ = ReadOwner();
        return true;
    }
    const InstallOwner owner = ReadOwner();
    if (!owner.IsEmpty() && !SameOwner(owner, self_) && OwnerAlive(owner)) {
        holder_ = owner;
        return true;
    }
    return false;
}

bool InstallLock::TryTake() {
    if (Held()) {
        return true;
    }
    Open();
    recordLock_ = RecordLock(fd_, F_WRLCK) == 0;
    if (!recordLock_ && (errno == EAGAIN || errno == EACCES)) {
        holder_ = ReadOwner();
        return false;
    }
    // Without record locks here (ENOLCK, EOPNOTSUPP) the owner record alone decides.
    const InstallOwner owner = ReadOwner();
    if (!owner.IsEmpty() && !SameOwner(owner, self_) && OwnerAlive(owner)) {
        if (recordLock_) {
            RecordLock(fd_, F_UNLCK);
            recordLock_ = false;
        }
        holder_ = owner;
        return false;
    }
    WriteRecord();
    held_ = true;
    stopping_ = false;
    heartbeat_ = std::thread([this] { Beat(); });
    return true;
}

InstallOwner InstallLock::ReadOwner() const {
    // A descriptor of its own for each look: sshfs answers a descriptor kept open from its
    // caches for up to 20 s, so another machine's heartbeat would seem to stand still.
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return ReadRecord(fd_);
    }
    const InstallOwner owner = ReadRecord(fd);
    ::close(fd);
    return owner;
}

bool InstallLock::OwnerAlive(const InstallOwner& owner) {
    if (owner.host == self_.host && owner.bootId == self_.bootId) {
        // This machine: its process tells, also where a second mount of the drive keeps
        // its own record locks.
        const qint64 start = StartTimeOf(owner.pid);
        return start == 0 || (start > 0 && quint64(start) == owner.startTime);
    }
    const QString who =
        owner.Describe() + u' ' + owner.bootId + u' ' + QString::number(owner.startTime);
    const auto now = std::chrono::steady_clock::now();
    if (who != watchedOwner_ || owner.beat != watchedBeat_) {
        watchedOwner_ = who;
        watchedBeat_ = owner.beat;
        watchedSince_ = now;
        return true;
    }
    return now - watchedSince_ < staleAfter_;
}

void InstallLock::WriteRecord() {
    const QByteArray text = RecordText(self_);
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, text.constData(), size_t(text.size()), 0) != ssize_t(text.size()) ||
        ::fdatasync(fd_) != 0) {
        const int error = errno;
        Release();
        throw FileError(FileAction::Write, path_, ErrnoText(error));
    }
}

void InstallLock::Beat() {
    const auto interval = std::max(staleAfter_ / 5, std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> guard(mutex_);
    quint64 beat = self_.beat;
    while (!stop_.wait_for(guard, interval, [this] { return stopping_; })) {
        const QByteArray line =
            kBeatKey + QByteArray::number(++beat).rightJustified(kBeatDigits, '0') + '\n';
        // A beat that fails is missed; the next one tries again.
        [[maybe_unused]] const ssize_t written =
            ::pwrite(fd_, line.constData(), size_t(line.size()), 0);
    }
}

void InstallLock::Release() {
    if (heartbeat_.joinable()) {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        heartbeat_.join();
    }
    if (fd_ < 0) {
        return;
    }
    if (held_) {
        // An empty record: nobody owns it. A failure leaves our record, which dies with us.
        [[maybe_unused]] const int cleared = ::ftruncate(fd_, 0);
    }
    held_ = false;
    recordLock_ = false;
    ::close(fd_);
    fd_ = -1;
}

} // namespace km
