/*
 * Helpers for running test code as an ordinary account. They search upward from id 64100 for user
 * and group ids that no local account or group uses, and build setpriv arguments from them. They
 * also start a child through setpriv and switch this process's effective ids for a while with
 * ActingAs. WhyAccountsCannotSwitch tests the switch by really running setpriv as an unused uid.
 * ActingAs saves the supplementary groups first, and its destructor brings back root ids and those
 * groups, aborting if that fails.
 */
#include "support/accounts.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

constexpr uid_t kFirstCandidate = 64100;

bool UidTaken(uid_t uid) {
    return ::getpwuid(uid) != nullptr;
}

// Returns the nth free gid, counting from 0 and starting at kFirstCandidate. found starts at -1 so
// the first free gid matches nth 0. If 64100 and 64102 are free and 64101 is taken, nth 1 gives
// 64102.
gid_t UnusedGroup(int nth = 0) {
    gid_t gid = kFirstCandidate;
    for (int found = -1;; ++gid) {
        if (::getgrgid(gid) == nullptr && ++found == nth) {
            return gid;
        }
    }
}

} // namespace

// Counts free uids the same way; every account shares the group from UnusedGroup(), which is the
// first free gid.
Account UnusedAccount(int nth) {
    uid_t uid = kFirstCandidate;
    for (int found = -1;; ++uid) {
        if (!UidTaken(uid) && ++found == nth) {
            break;
        }
    }
    return {uid, UnusedGroup()};
}

Member UnusedMember(int nth) {
    const Account account = UnusedAccount(nth);
    // The primary group is free gid nth+1, so it never equals the shared gid (free gid 0) and
    // differs for each member.
    return {account.uid, UnusedGroup(nth + 1), account.gid};
}

QString WhyAccountsCannotSwitch() {
    if (::geteuid() != 0) {
        return QStringLiteral("running as an ordinary account: only root can create files and "
                              "processes of another account");
    }
    QProcess probe;
    // Runs true as an unused account; a refused id switch shows up as a nonzero exit, a crash or a
    // 10 s timeout.
    probe.start(QStringLiteral("setpriv"),
                SetprivArguments(UnusedAccount(0)) + QStringList{QStringLiteral("true")});
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit ||
        probe.exitCode() != 0) {
        // The reason joins setpriv's stderr with QProcess's own error string, which covers a
        // setpriv that could not be started.
        return QStringLiteral("setpriv cannot switch to an unused uid here: ") +
               QString::fromLocal8Bit(probe.readAllStandardError()).trimmed() + probe.errorString();
    }
    return {};
}

QStringList SetprivArguments(const Account& account) {
    return {QStringLiteral("--reuid=%1").arg(account.uid),
            QStringLiteral("--regid=%1").arg(account.gid), QStringLiteral("--clear-groups")};
}

QStringList SetprivArguments(const Member& member) {
    return {QStringLiteral("--reuid=%1").arg(member.uid),
            QStringLiteral("--regid=%1").arg(member.primary),
            QStringLiteral("--groups=%1").arg(member.shared)};
}

bool StartAs(QProcess& process, const Account& account, const QString& program,
             const QStringList& arguments) {
    // The full path is needed so that it can be compared with the child's /proc executable link.
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    process.start(setpriv, SetprivArguments(account) + QStringList{program} + arguments);
    if (!process.waitForStarted()) {
        return false;
    }
    // Returns once setpriv has become the program, so the caller meets the program itself.
    const QString exe = QStringLiteral("/proc/%1/exe").arg(process.processId());
    const QString setprivFile = QFileInfo(setpriv).canonicalFilePath();
    const QDeadlineTimer deadline(10000);
    while (QFileInfo(exe).canonicalFilePath() == setprivFile && !deadline.hasExpired()) {
        QThread::msleep(5);
    }
    return process.state() == QProcess::Running && !deadline.hasExpired();
}

ActingAs::ActingAs(const Account& account) {
    Switch(account.uid, account.gid, {});
}

ActingAs::ActingAs(const Member& member) {
    Switch(member.uid, member.primary, {member.shared});
}

void ActingAs::Switch(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    // The first call asks only for the count, and the second fills the buffer. Negative results
    // are clamped to 0, so a failure leaves an empty list instead of a huge resize.
    groups_.resize(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups_.resize(static_cast<std::size_t>(
        std::max(::getgroups(static_cast<int>(groups_.size()), groups_.data()), 0)));
    // Groups first: once the user id is an ordinary one, they can no longer be changed.
    ok_ = ::setgroups(groups.size(), groups.data()) == 0 && ::setegid(gid) == 0 &&
          ::seteuid(uid) == 0;
}

ActingAs::~ActingAs() {
    // Root's effective uid must come back first, since without it the gid and groups cannot be
    // restored. A destructor cannot throw, so failure aborts rather than let later tests run with
    // the wrong ids.
    if (::seteuid(0) != 0 || ::setegid(0) != 0 ||
        ::setgroups(groups_.size(), groups_.data()) != 0) {
        std::abort();
    }
    // Changing the effective user made this process undumpable, which hides its /proc entries.
    ::prctl(PR_SET_DUMPABLE, 1);
}

bool GiveTo(const QString& path, const Account& account, unsigned mode) {
    const QByteArray native = QFile::encodeName(path);
    // chmod runs after chown so the mode given is the one left, since a change of owner can clear
    // set-id bits.
    return ::chown(native.constData(), account.uid, account.gid) == 0 &&
           ::chmod(native.constData(), mode) == 0;
}

} // namespace km::test
