// A second process for the platform tests: a channel endpoint, a sender, a lock holder, a
// file holder or a program that reports how it was started.
//
//   serve CAPTION                 own the endpoint, print each delivery, end with the input
//   echo CAPTION REPLY_CAPTION    as serve, and answer each message with code + 100
//   agent CAPTION                 single instance: ask a running one to come forward, else serve
//   post CAPTION MESSAGE CODE...  post each code with param 999
//   raw SOCKET HEX [nobody]       connect to a socket file and send raw bytes, as nobody if asked
//   lock NAME                     hold the instance lock until killed
//   installlock FILE              take the install lock, hold it until standard input ends
//   takeovers FILE COUNT          COUNT times a child takes the install lock and dies holding it
//   hold FILE                     hold the file open until standard input ends
//   map FILE                      map the file, close it, keep the mapping until input ends
//   readlock FILE                 hold a shared record lock on the file until input ends
//   wait                          run until standard input ends
//   inuse FILE...                 print "in-use" or "free" for each file
//   args OUTPUT ARG...            write the arguments, the session and standard input to OUTPUT

#include "platform/channel.h"
#include "platform/channel_wire.h"
#include "platform/file_in_use.h"
#include "platform/install_lock.h"
#include "platform/instance_lock.h"
#include "shared/error.h"
#include "shared/protocol.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void Say(const QString& line) {
    std::cout << line.toStdString() << std::endl;
}

int Serve(int argc, char** argv, const QString& caption, const QString& replyCaption) {
    QCoreApplication app(argc, argv);
    km::ChannelEndpoint endpoint(caption);
    QObject::connect(&endpoint, &km::ChannelEndpoint::MessageReceived,
                     [&](int message, int code, int param) {
                         Say(QStringLiteral("msg %1 %2 %3").arg(message).arg(code).arg(param));
                         if (!replyCaption.isEmpty()) {
                             km::SystemChannel().Post(replyCaption, km::WM_WATCHER_STATUS,
                                                      code + 100, km::kMessageParam);
                         }
                     });
    QObject::connect(&endpoint, &km::ChannelEndpoint::ActivateRequested,
                     [] { Say(QStringLiteral("activate")); });
    // Ends like a closed window when the test closes our standard input.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char c = 0;
        if (::read(STDIN_FILENO, &c, 1) <= 0) {
            input.setEnabled(false);
            app.quit();
        }
    });
    Say(QStringLiteral("ready"));
    return app.exec();
}

int Agent(int argc, char** argv, const QString& caption) {
    if (km::SystemChannel().WindowExists(caption)) {
        km::SystemChannel().RequestActivate(caption);
        Say(QStringLiteral("second"));
        return 0;
    }
    try {
        return Serve(argc, argv, caption, {});
    } catch (const km::Error& e) {
        Say(QStringLiteral("refused ") + e.text());
        return 3;
    }
}

int Post(int argc, char** argv) {
    const QString caption = QString::fromUtf8(argv[2]);
    const int message = QString::fromUtf8(argv[3]).toInt(nullptr, 0);
    for (int i = 4; i < argc; ++i) {
        km::SystemChannel().Post(caption, message, std::atoi(argv[i]), km::kMessageParam);
    }
    return 0;
}

bool DropToNobody() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0 && ::getuid() == nobody->pw_uid;
}

int Raw(int argc, char** argv) {
    if (argc > 4 && std::strcmp(argv[4], "nobody") == 0 && !DropToNobody()) {
        Say(QStringLiteral("cannot drop privileges"));
        return 5;
    }
    const QByteArray bytes = QByteArray::fromHex(argv[3]);
    const int fd = km::ConnectToEndpoint(QString::fromUtf8(argv[2]));
    if (fd < 0) {
        Say(QStringLiteral("unreachable"));
        return 4;
    }
    Say(QStringLiteral("connected"));
    // The receiver may refuse the connection before the bytes are out.
    const bool sent = ::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
    ::close(fd);
    Say(sent ? QStringLiteral("sent") : QStringLiteral("refused"));
    return 0;
}

int Lock(const QString& name) {
    const auto lock = km::InstanceLock::TryAcquire(name);
    if (!lock) {
        Say(QStringLiteral("busy"));
        return 6;
    }
    Say(QStringLiteral("locked"));
    for (;;) {
        ::pause();
    }
}

void WaitForInputEnd() {
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
}

int HoldInstallLock(const char* path) {
    try {
        km::InstallLock lock(QString::fromUtf8(path));
        if (!lock.TryTake()) {
            Say(QStringLiteral("busy ") + lock.Holder().Describe());
            return 6;
        }
        Say(QStringLiteral("locked"));
        WaitForInputEnd();
        return 0;
    } catch (const km::Error& e) {
        Say(QStringLiteral("refused ") + e.text());
        return 3;
    }
}

// Each child takes over the record of the one before, which died holding it: every take
// rewrites a record that names a dead owner.
int TakeOvers(const char* path, int count) {
    for (int take = 0; take < count; ++take) {
        const pid_t child = ::fork();
        if (child < 0) {
            return 7;
        }
        if (child == 0) {
            try {
                km::InstallLock lock(QString::fromUtf8(path));
                ::_exit(lock.TryTake() ? 0 : 6);
            } catch (const km::Error&) {
                ::_exit(3);
            }
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            Say(QStringLiteral("failed at %1").arg(take));
            return 6;
        }
    }
    Say(QStringLiteral("done"));
    return 0;
}

int Hold(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Say(QStringLiteral("cannot open"));
        return 7;
    }
    Say(QStringLiteral("open"));
    WaitForInputEnd();
    ::close(fd);
    return 0;
}

int Map(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Say(QStringLiteral("cannot open"));
        return 7;
    }
    void* mapping = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) {
        Say(QStringLiteral("cannot map"));
        return 7;
    }
    Say(QStringLiteral("mapped"));
    WaitForInputEnd();
    ::munmap(mapping, 1);
    return 0;
}

int ReadLock(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) {
        Say(QStringLiteral("cannot lock"));
        return 7;
    }
    Say(QStringLiteral("read-locked"));
    WaitForInputEnd();
    ::close(fd);
    return 0;
}

int Wait() {
    Say(QStringLiteral("waiting"));
    WaitForInputEnd();
    return 0;
}

int InUse(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        Say(km::FileInUse(QString::fromUtf8(argv[i])) ? QStringLiteral("in-use")
                                                      : QStringLiteral("free"));
    }
    return 0;
}

int Args(int argc, char** argv) {
    struct stat input {};
    struct stat null {};
    const bool stdinIsNull = ::fstat(STDIN_FILENO, &input) == 0 &&
                             ::stat("/dev/null", &null) == 0 && input.st_rdev == null.st_rdev &&
                             S_ISCHR(input.st_mode);
    QByteArray report = "pid=" + QByteArray::number(::getpid()) + '\n';
    report += "own-session=" + QByteArray(::getsid(0) == ::getpid() ? "yes" : "no") + '\n';
    report += "stdin-null=" + QByteArray(stdinIsNull ? "yes" : "no") + '\n';
    for (int i = 3; i < argc; ++i) {
        report += "arg=" + QByteArray(argv[i]) + '\n';
    }
    // Written whole under a temporary name, so the reader never sees half of it.
    const QString target = QString::fromUtf8(argv[2]);
    QFile file(target + QStringLiteral(".part"));
    if (!file.open(QIODevice::WriteOnly) || file.write(report) != report.size()) {
        return 8;
    }
    file.close();
    return QFile::rename(file.fileName(), target) ? 0 : 8;
}

} // namespace

int main(int argc, char** argv) {
    const QString mode = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    if (mode == u"serve" && argc == 3) {
        return Serve(argc, argv, QString::fromUtf8(argv[2]), {});
    }
    if (mode == u"echo" && argc == 4) {
        return Serve(argc, argv, QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]));
    }
    if (mode == u"agent" && argc == 3) {
        return Agent(argc, argv, QString::fromUtf8(argv[2]));
    }
    if (mode == u"post" && argc >= 4) {
        return Post(argc, argv);
    }
    if (mode == u"raw" && argc >= 4) {
        return Raw(argc, argv);
    }
    if (mode == u"lock" && argc == 3) {
        return Lock(QString::fromUtf8(argv[2]));
    }
    if (mode == u"installlock" && argc == 3) {
        return HoldInstallLock(argv[2]);
    }
    if (mode == u"takeovers" && argc == 4) {
        return TakeOvers(argv[2], std::atoi(argv[3]));
    }
    if (mode == u"hold" && argc == 3) {
        return Hold(argv[2]);
    }
    if (mode == u"map" && argc == 3) {
        return Map(argv[2]);
    }
    if (mode == u"readlock" && argc == 3) {
        return ReadLock(argv[2]);
    }
    if (mode == u"wait" && argc == 2) {
        return Wait();
    }
    if (mode == u"inuse" && argc >= 3) {
        return InUse(argc, argv);
    }
    if (mode == u"args" && argc >= 3) {
        return Args(argc, argv);
    }
    std::cerr << "usage: see the head of platform_peer.cpp\n";
    return 2;
}
