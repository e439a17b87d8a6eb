#include "platform/install_lock.h"

#include "files/durable_file.h"
#include "files/folder_sharing.h"
#include "files/process_umask.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/file_errors.h"
#include "shared/outside_text.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace km {
namespace {

// The heartbeat line comes first and keeps its width, so a beat rewrites it in place.
constexpr int kBeatDigits = 20;
const QByteArray kBeatKey = "utes=";
const QByteArray kCheckKey = "ellenorzes=";
// Every record is written whole in one write over the one before, padded with empty lines to
// this size, so a reader (another computer on the drive among them) finds the old record or
// the new one, never an empty or a cut one, which would read as a free lock. A reader of this
// machine may still copy a write half done: the record's last line checks the others.
constexpr qsizetype kMaxRecord = 4096;
// Enough for a line of /proc (a process's stat, the boot id).
constexpr size_t kMaxProcLine = 4096;
// The longest command name the kernel keeps for a process.
constexpr qsizetype kCommandLength = 15;
// A claim file is written under ".<name><marker>XXXXXX" and then given its name.
constexpr std::string_view kClaimMarker = ".uj-";

// A line of /proc; 0 or the errno.
int ReadProcFile(const std::string& path, QByteArray& text) {
    std::string bytes;
    const int error = ReadFileBounded(path, bytes, kMaxProcLine);
    text = QByteArray::fromStdString(bytes);
    return error;
}

std::string ProcessStatPath(qint64 pid) {
    return "/proc/" + std::to_string(pid) + "/stat";
}

QString ReadTrimmed(const char* path) {
    QByteArray text;
    return ReadProcFile(path, text) == 0 ? QString::fromLatin1(text).trimmed() : QString();
}

// The start time of a process in clock ticks after boot; 0 when unknown, -1 when none runs.
qint64 StartTimeOf(qint64 pid) {
    QByteArray text;
    if (const int error = ReadProcFile(ProcessStatPath(pid), text); error != 0) {
        if (error == ENOENT || error == ESRCH) {
            return -1;
        }
        // Hidden (hidepid): ask the kernel whether the pid lives at all.
        return ::kill(pid_t(pid), 0) == 0 || errno == EPERM ? 0 : -1;
    }
    // The command name may hold anything, so fields count from the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Field 22 of the line is the 20th after the name.
    return fields.size() > 19 ? fields[19].toLongLong() : 0;
}

// The command name of a process (/proc/<pid>/stat), cut to what the kernel keeps; empty when
// unknown.
QByteArray CommandOf(qint64 pid) {
    QByteArray text;
    if (ReadProcFile(ProcessStatPath(pid), text) != 0) {
        return {};
    }
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    return open >= 0 && close > open ? text.mid(open + 1, close - open - 1) : QByteArray();
}

QString AccountName() {
    const uid_t uid = ::geteuid();
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return QString::fromLocal8Bit(found->pw_name);
    }
    return QString::number(uid);
}

// The check of the lines after the heartbeat's, which end every record: a reader that copied
// a record while a write over it was half done finds it does not fit.
QByteArray BodyCheck(QByteArrayView body) {
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().left(16);
}

QByteArray RecordText(const InstallOwner& owner) {
    const QByteArray body =
        "gep=" + owner.host.toUtf8() + '\n' + "boot=" + owner.bootId.toLatin1() + '\n' +
        "pid=" + QByteArray::number(owner.pid) + '\n' +
        "indulas=" + QByteArray::number(owner.startTime) + '\n' +
        "felhasznalo=" + owner.account.toUtf8() + '\n' + "ota=" + owner.since.toUtf8() + '\n' +
        "generacio=" + QByteArray::number(owner.generation) + '\n';
    return kBeatKey + QByteArray::number(owner.beat).rightJustified(kBeatDigits, '0') + '\n' +
           body + kCheckKey + BodyCheck(body) + '\n';
}

// True for a free record (empty lines only) and for one whose check fits its lines. A record
// without a check (written by an older agent, or cut) is not.
bool IsWholeRecord(const QByteArray& text) {
    if (text.count('\n') == text.size()) {
        return true;
    }
    const qsizetype check = text.indexOf('\n' + kCheckKey);
    const qsizetype bodyStart = text.indexOf('\n') + 1;
    if (check < 0 || bodyStart > check + 1) {
        return false;
    }
    const qsizetype valueStart = check + 1 + kCheckKey.size();
    const qsizetype valueEnd = text.indexOf('\n', valueStart);
    return valueEnd >= 0 &&
           text.sliced(valueStart, valueEnd - valueStart) ==
               BodyCheck(QByteArrayView(text).sliced(bodyStart, check + 1 - bodyStart));
}

std::string NativePath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

InstallOwner ParseRecord(const QByteArray& text) {
    // A record fills the lock file up with empty lines: only the lines before them count (the
    // holder reads its record before every step of an install).
    qsizetype end = text.size();
    while (end > 0 && text[end - 1] == '\n') {
        --end;
    }
    InstallOwner owner;
    for (const QByteArray& line : text.first(end).split('\n')) {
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
        } else if (key == "felhasznalo") {
            owner.account = QString::fromUtf8(value);
        } else if (key == "ota") {
            owner.since = QString::fromUtf8(value);
        } else if (key == "generacio") {
            owner.generation = value.toULongLong();
        }
    }
    return owner;
}

QByteArray ReadRecordBytes(int fd) {
    QByteArray text(kMaxRecord, Qt::Uninitialized);
    const ssize_t size = ReadFullAt(fd, text.data(), size_t(text.size()), 0);
    text.truncate(size > 0 ? qsizetype(size) : 0);
    return text;
}

bool SameOwner(const InstallOwner& a, const InstallOwner& b) {
    return a.host == b.host && a.bootId == b.bootId && a.pid == b.pid && a.startTime == b.startTime;
}

// The record as judged, unchanged: the same owner, generation and heartbeat.
bool SameRecord(const InstallOwner& a, const InstallOwner& b) {
    return SameOwner(a, b) && a.generation == b.generation && a.beat == b.beat;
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
    self.account = AccountName();
    return self;
}

InstallLock::InstallLock(QString lockPath, std::chrono::milliseconds staleAfter,
                         QString agentProgram)
    : path_(std::move(lockPath)), staleAfter_(staleAfter),
      agentProgram_(agentProgram.isEmpty() ? QString::fromLocal8Bit(CommandOf(::getpid()))
                                           : std::move(agentProgram)),
      self_(InstallOwner::Self()) {}

InstallLock::~InstallLock() {
    Release();
}

void InstallLock::Open() {
    if (fd_.Valid() && !held_ && !IsOpenFileAt(fd_.Get(), NativePath(path_))) {
        // A lock file that an administrator removed (or replaced) since locks nobody out:
        // the one at the name is the lock.
        fd_.Reset();
        recordLock_ = false;
    }
    if (fd_.Valid()) {
        return;
    }
    // Made readable and writable for the folder's group: every member takes it.
    fd_.Reset(OpenShared(NativePath(path_), O_RDWR | O_NOFOLLOW));
    if (!fd_.Valid()) {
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
    if (::fcntl(fd_.Get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
        holder_ = ReadOwner();
        return true;
    }
    const InstallOwner owner = ReadOwner();
    if (!owner.IsEmpty() && !IsSelf(owner) && OwnerAlive(owner)) {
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
    recordLock_ = RecordLock(fd_.Get(), F_WRLCK) == 0;
    if (!recordLock_ && (errno == EAGAIN || errno == EACCES)) {
        holder_ = ReadOwner();
        return false;
    }
    const auto giveUp = [this](const InstallOwner& holder) {
        if (recordLock_) {
            RecordLock(fd_.Get(), F_UNLCK);
            recordLock_ = false;
        }
        holder_ = holder;
        return false;
    };
    // Without record locks here (ENOLCK, EOPNOTSUPP) the owner record and the claims decide.
    const InstallOwner owner = ReadOwner();
    if (!owner.IsEmpty() && !IsSelf(owner) && OwnerAlive(owner)) {
        return giveUp(owner);
    }
    if (claimHook_) {
        claimHook_();
    }
    // The next generation's claim: of two computers that judged the same record, one makes
    // it; the other finds it made.
    const quint64 generation = std::max(owner.generation, HighestClaim()) + 1;
    if (!Claim(generation)) {
        return giveUp(ReadOwner());
    }
    // A look that was slow (a pause between reading the record and claiming) may have judged
    // a record that another owner has replaced since: that one stays.
    const InstallOwner now = ReadOwner();
    if (!SameRecord(now, owner)) {
        RemoveFile(NativePath(ClaimPath(generation)));
        return giveUp(now);
    }
    self_.generation = generation;
    self_.since = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    self_.beat = 0;
    WriteRecord();
    RemoveClaimsBelow(generation);
    held_ = true;
    lost_ = false;
    stopping_ = false;
    heartbeat_ = std::thread([this] { Beat(); });
    return true;
}

bool InstallLock::StillHeld() {
    if (!Held()) {
        return false;
    }
    const InstallOwner record = ReadOwner();
    if (!lost_ && IsSelf(record) && record.generation == self_.generation) {
        return true;
    }
    lost_ = true;
    holder_ = record;
    StopHeartbeat();
    return false;
}

InstallOwner InstallLock::ReadOwner() const {
    // A descriptor of its own for each look: sshfs answers a descriptor kept open from its
    // caches for up to 20 s, so another machine's heartbeat would seem to stand still.
    const FileDescriptor fd(OpenRegular(NativePath(path_), O_RDONLY));
    return ReadRecordAt(fd.Valid() ? fd.Get() : fd_.Get());
}

InstallOwner InstallLock::ReadRecordAt(int fd) {
    // A read may copy a page while a write over it is half done (the kernel holds no lock for
    // buffered reads, and the writer may be descheduled in the middle): such a record is read
    // again. An older agent's record has no check and is taken as it stands after the last
    // read.
    constexpr int kReads = 10;
    QByteArray text = ReadRecordBytes(fd);
    for (int read = 1; read < kReads && !IsWholeRecord(text); ++read) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        text = ReadRecordBytes(fd);
    }
    return ParseRecord(text);
}

bool InstallLock::IsSelf(const InstallOwner& owner) const {
    return SameOwner(owner, self_);
}

bool InstallLock::IsAgentOfThisMachine(const InstallOwner& owner) const {
    const qint64 start = StartTimeOf(owner.pid);
    if (start == 0) {
        // Hidden from this account (hidepid): it may be an agent, so it counts as one.
        return true;
    }
    if (start < 0 || quint64(start) != owner.startTime) {
        return false;
    }
    // Any other live process is no agent: a record naming one is not believed.
    const QByteArray command = CommandOf(owner.pid);
    return command.isEmpty() || command == agentProgram_.toLocal8Bit().left(kCommandLength);
}

bool InstallLock::OwnerAlive(const InstallOwner& owner) {
    if (owner.host == self_.host && owner.bootId == self_.bootId) {
        // This machine: its process tells, also where a second mount of the drive keeps
        // its own record locks.
        return IsAgentOfThisMachine(owner);
    }
    const QString who = owner.Describe() + u' ' + owner.bootId + u' ' +
                        QString::number(owner.startTime) + u' ' + QString::number(owner.generation);
    const auto now = std::chrono::steady_clock::now();
    if (who != watchedOwner_) {
        watchedFirst_ = now;
    }
    if (who != watchedOwner_ || owner.beat != watchedBeat_) {
        watchedOwner_ = who;
        watchedBeat_ = owner.beat;
        watchedSince_ = now;
        return true;
    }
    return now - watchedSince_ < staleAfter_;
}

bool InstallLock::HolderBeatsLong() const {
    return !watchedOwner_.isEmpty() && watchedSince_ - watchedFirst_ >= staleAfter_;
}

QString InstallLock::ClaimPath(quint64 generation) const {
    return path_ + u'-' + QString::number(generation);
}

quint64 InstallLock::HighestClaim() const {
    const QFileInfo lock(path_);
    const QString prefix = lock.fileName() + u'-';
    quint64 highest = 0;
    const QStringList names =
        QDir(lock.path()).entryList({prefix + u'*'}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        bool number = false;
        const quint64 generation = name.mid(prefix.size()).toULongLong(&number);
        if (number) {
            highest = std::max(highest, generation);
        }
    }
    return highest;
}

bool InstallLock::Claim(quint64 generation) const {
    InstallOwner claimant = self_;
    claimant.generation = generation;
    const QString path = ClaimPath(generation);
    try {
        DurableFile claim(NativePath(path), kClaimMarker);
        const QByteArray text = RecordText(claimant);
        claim.Write(std::string_view(text.constData(), size_t(text.size())));
        claim.Finish(0644 & ~ProcessUmask());
        // Made whole and shared under a temporary name; the name is taken without replacing
        // anything, so only one claimant gets it.
        return claim.PublishAs(NativePath(QFileInfo(path).fileName()), FolderSync::BestEffort);
    } catch (const std::system_error& e) {
        throw FileError(FileAction::Create, path, ErrnoText(e.code().value()));
    }
}

void InstallLock::RemoveClaimsBelow(quint64 generation) const {
    const QFileInfo lock(path_);
    const QString prefix = lock.fileName() + u'-';
    const QDir folder(lock.path());
    for (const QString& name :
         folder.entryList({prefix + u'*'}, QDir::Files | QDir::Hidden | QDir::System)) {
        bool number = false;
        const quint64 claimed = name.mid(prefix.size()).toULongLong(&number);
        if (number && claimed < generation) {
            // One that stays costs nothing; the next owner tries again.
            RemoveFile(NativePath(folder.filePath(name)));
        }
    }
}

void InstallLock::WriteRecord() {
    const QByteArray text = RecordText(self_).leftJustified(kMaxRecord, '\n');
    int error =
        WriteAllAt(fd_.Get(), {{const_cast<char*>(text.constData()), size_t(text.size())}}, 0);
    if (error == 0) {
        error = FlushData(fd_.Get());
    }
    if (error != 0) {
        Release();
        throw FileError(FileAction::Write, path_, ErrnoText(error));
    }
}

void InstallLock::Beat() {
    const auto interval = std::max(staleAfter_ / 5, std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> guard(mutex_);
    quint64 beat = self_.beat;
    while (!stop_.wait_for(guard, interval, [this] { return stopping_; })) {
        // A record that another owner took over is never written again.
        const InstallOwner record = ReadOwner();
        if (!IsSelf(record) || record.generation != self_.generation) {
            lost_ = true;
            return;
        }
        const QByteArray line =
            kBeatKey + QByteArray::number(++beat).rightJustified(kBeatDigits, '0') + '\n';
        // A beat that fails is missed; the next one tries again.
        WriteAllAt(fd_.Get(), {{const_cast<char*>(line.constData()), size_t(line.size())}}, 0);
    }
}

void InstallLock::StopHeartbeat() {
    if (heartbeat_.joinable()) {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        heartbeat_.join();
    }
}

void InstallLock::Release() {
    StopHeartbeat();
    if (!fd_.Valid()) {
        return;
    }
    if (held_ && !lost_) {
        const InstallOwner record = ReadOwner();
        if (IsSelf(record) && record.generation == self_.generation) {
            // A record of empty lines: nobody owns it. Written over the whole record rather
            // than cut to nothing, so the file keeps its size: another computer whose network
            // mount still knows an old size of 0 would read any new record as empty, a free
            // lock. A failure leaves our record, which dies with us.
            const QByteArray free(kMaxRecord, '\n');
            [[maybe_unused]] const int cleared = WriteAllAt(
                fd_.Get(), {{const_cast<char*>(free.constData()), size_t(free.size())}}, 0);
        }
    }
    held_ = false;
    lost_ = false;
    recordLock_ = false;
    fd_.Reset();
}

} // namespace km
