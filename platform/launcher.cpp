/*
 * Starts a program detached from this process. It first checks that the path is an executable
 * regular file. It then copies the arguments into a null-terminated argv and spawns the program in
 * a new session, with stdin from /dev/null, an empty signal mask and SIGPIPE and SIGCHLD set back
 * to default. A detached thread reaps the child. SystemLauncher hands out one shared
 * ProcessLauncher.
 */
#include "platform/launcher.h"

#include "shared/error.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace km {
namespace {

// Checks before spawning, so a missing file or a folder gives a readable error. stat follows
// links, and access tests the real uid's execute right.
void RequireExecutable(const QString& executable, const QByteArray& native) {
    struct stat info {};
    if (::stat(native.constData(), &info) != 0) {
        throw Error(QStringLiteral("Cannot start \"%1\": %2")
                        .arg(executable, QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (!S_ISREG(info.st_mode) || ::access(native.constData(), X_OK) != 0) {
        throw Error(QStringLiteral("Cannot start \"%1\": not an executable file").arg(executable));
    }
}

// Spawn attributes and file actions that free themselves on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

void ProcessLauncher::Start(const QString& executable, const QStringList& arguments) {
    const QByteArray native = QFile::encodeName(executable);
    RequireExecutable(executable, native);

    // storage owns the encoded bytes and argv only points into them. argv is filled after storage
    // has stopped growing, and argv[0] is the executable's own path.
    std::vector<QByteArray> storage;
    storage.reserve(arguments.size() + 1);
    storage.push_back(native);
    for (const QString& argument : arguments) {
        storage.push_back(argument.toUtf8());
    }
    std::vector<char*> argv;
    for (QByteArray& item : storage) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);

    SpawnSetup setup;
    // Its own session: the started program outlives us and is no part of our terminal.
    // Signals we ignore or block would otherwise be inherited across exec.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&setup.attributes, &empty);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // stdin reads from /dev/null, so the started program never reads from this process's terminal.
    // stdout and stderr are inherited unchanged.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    // posix_spawn does no PATH search. A bare name is resolved against the current folder, as
    // RequireExecutable's stat already did.
    const int result =
        ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    // posix_spawn returns the error number itself rather than setting errno, so result goes to
    // strerror.
    if (result != 0) {
        throw Error(QStringLiteral("Cannot start \"%1\": %2")
                        .arg(executable, QString::fromLocal8Bit(std::strerror(result))));
    }
    // Nobody waits for the started program; this reaps it so it never lingers as a zombie.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// One launcher shared by all callers, built on first use.
Launcher& SystemLauncher() {
    static ProcessLauncher launcher;
    return launcher;
}

} // namespace km
