#include "agent_test_support.h"

#include "agent_program.h"

#include "agent/journal_place.h"
#include "shared/text_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

// The longest wait for a helper to start, to write its port or to begin listening.
constexpr int kStartTimeoutMs = 20000;

QString DataFile(const char* name) {
    return QStringLiteral(KM_TEST_DATA_DIR "/") + QString::fromLatin1(name);
}

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int FreePort() {
    // Binding to port 0 lets the kernel choose a port, and getsockname reads the choice. The
    // socket is closed before returning, so the port is only known free at that moment and another
    // process may take it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool Accepts(int port) {
    // A successful connect is how the loops below learn that a server is listening.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = LoopbackAddress(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

void Stop(QProcess& process) {
    // Kills only a running process, then waits up to 5 s for it to end.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

TestWebServer::TestWebServer(const QString& root) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("/usr/bin/python3"), {DataFile("http_server.py"), root});
    if (!process_.waitForStarted(kStartTimeoutMs) || !process_.waitForReadyRead(kStartTimeoutMs)) {
        throw std::runtime_error("the test web server did not start");
    }
    // The server's first output line is its port number.
    port_ = process_.readLine().trimmed().toInt();
}

TestWebServer::~TestWebServer() {
    Stop(process_);
}

QString TestWebServer::BaseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(port_);
}

TestNginx::TestNginx(const QString& root, const QString& work, const Options& options)
    : work_(work) {
    QStringList arguments{QStringLiteral(KM_NGINX_SCRIPT), root, work};
    if (!options.firstTransferRate.isEmpty()) {
        arguments << QStringLiteral("--first-transfer-rate") << options.firstTransferRate
                  << QStringLiteral("--slow-after") << QString::number(options.slowAfter);
    }
    if (!options.ranges) {
        arguments << QStringLiteral("--no-ranges");
    }
    // The free port may be taken before nginx binds it: then it ends and another is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"), arguments);
        // A failure to start or to print a port throws at once. Only a server that exits or never
        // listens leads to another attempt.
        if (!process_.waitForStarted(kStartTimeoutMs) ||
            !process_.waitForReadyRead(kStartTimeoutMs)) {
            throw std::runtime_error("nginx did not start");
        }
        port_ = process_.readLine().trimmed().toInt();
        // Polls every 50 ms, up to 400 times. A server that has already exited is taken to have
        // lost its port.
        for (int waited = 0; waited < kStartTimeoutMs; waited += 50) {
            if (process_.state() == QProcess::NotRunning) {
                break;
            }
            if (Accepts(port_)) {
                return;
            }
            QThread::msleep(50);
        }
        Stop(process_);
    }
    throw std::runtime_error("nginx does not listen");
}

TestNginx::~TestNginx() {
    // A graceful stop lets nginx remove its pid file; it is a single process, nothing remains.
    process_.terminate();
    // After 10 s without ending, the server is killed.
    if (!process_.waitForFinished(10000)) {
        Stop(process_);
    }
}

QString TestNginx::BaseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(port_);
}

void TestNginx::EndSlowTransfers() const {
    // Removes the "slow" file in the work folder. A second call finds nothing to remove, and that
    // is ignored.
    QFile::remove(work_ + QStringLiteral("/slow"));
}

QList<TestNginx::Request> TestNginx::Requests() const {
    QList<Request> requests;
    QFile log(work_ + QStringLiteral("/access.log"));
    if (!log.open(QIODevice::ReadOnly)) {
        return requests;
    }
    // METHOD URI STATUS BODY_BYTES SENT_BYTES "RANGE" "IF-RANGE" "IF-NONE-MATCH"
    // "IF-MODIFIED-SINCE"
    static const QRegularExpression form(QString::fromLatin1(
        R"re(^\S+ (\S+) (\d+) (\d+) \d+ "([^"]*)" "([^"]*)" "([^"]*)" "([^"]*)"$)re"));
    // The method is matched but not captured, and the sent-bytes field is skipped. A line that
    // does not fit, such as the empty piece after the last newline, is dropped.
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QRegularExpressionMatch match = form.match(QString::fromLatin1(line));
        if (!match.hasMatch()) {
            continue;
        }
        // nginx writes a quote inside a value as \x22.
        const auto value = [&match](int field) {
            const QString text = match.captured(field);
            // A value of "-" becomes an empty string.
            return text == u'-'
                       ? QString()
                       : QString(text).replace(QStringLiteral("\\x22"), QStringLiteral("\""));
        };
        // For GET /a 206 100 350 "bytes=0-99" "-" "-" "-", the request is /a with status 206, 100
        // body bytes, range "bytes=0-99" and the other fields empty.
        requests.append({match.captured(1), match.captured(2).toInt(),
                         match.captured(3).toLongLong(), value(4), value(5), value(6), value(7)});
    }
    return requests;
}

TestProxy::TestProxy(const QString& folder, const QString& user, const QString& password) {
    // The free port may be taken before tinyproxy binds it: then it ends and another is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt picks a new port and rewrites the configuration with it. %1 takes the port,
        // and %2 and %3 take the user and password.
        port_ = FreePort();
        const QString config = folder + QStringLiteral("tinyproxy.conf");
        WriteBytes(config, QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                          "BasicAuth %2 %3\nLogLevel Critical\nMaxClients 20\n")
                               .arg(port_)
                               .arg(user, password)
                               .toUtf8());
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        // -d keeps tinyproxy in the foreground, so the QProcess tracks the server itself.
        process_.start(QStringLiteral("/usr/bin/tinyproxy"),
                       {QStringLiteral("-d"), QStringLiteral("-c"), config});
        if (!process_.waitForStarted(kStartTimeoutMs)) {
            throw std::runtime_error("tinyproxy did not start");
        }
        // Polls every 100 ms, up to 200 times.
        for (int waited = 0; waited < kStartTimeoutMs; waited += 100) {
            if (process_.state() == QProcess::NotRunning) {
                break;
            }
            if (Accepts(port_)) {
                return;
            }
            QThread::msleep(100);
        }
        Stop(process_);
    }
    throw std::runtime_error("tinyproxy does not listen");
}

TestProxy::~TestProxy() {
    Stop(process_);
}

FileHolder::FileHolder(const QString& path) {
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"),
                    QStringLiteral("import sys, time\nf = open(sys.argv[1], 'rb')\n"
                                   "print('ready', flush=True)\ntime.sleep(600)\n"),
                    path});
    // The script prints "ready" only after opening the file, so the file is held once the
    // constructor returns. It then sleeps 600 s unless killed first.
    if (!process_.waitForReadyRead(kStartTimeoutMs)) {
        throw std::runtime_error("the file holder did not start");
    }
}

FileHolder::~FileHolder() {
    Stop(process_);
}

MakerSite::MakerSite() {
    // Members are built in declaration order, so exe, the server and the maker all exist before
    // this body writes the maker's public key.
    WriteBytes(exe + QStringLiteral("KMkiado.pub"), maker.PublicKeyText().toLatin1());
}

void RecordingLauncher::Start(const QString& executable, const QStringList& arguments) {
    if (fail) {
        // The thrown text "cannot start" is what the agent is expected to log, and no start is
        // recorded.
        throw std::runtime_error("cannot start");
    }
    starts.append({executable, arguments});
}

QStringList ReadCp1250Lines(const QString& path) {
    // ReadTextLines handles the encoding and the line ends.
    return ReadTextLines(path);
}

QStringList EntriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

bool RunTool(const QString& program, const QStringList& arguments, const QString& folder) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    // A tool that does not end within kProgramWaitMs, crashes or exits non-zero gives false.
    return process.waitForFinished(kProgramWaitMs) &&
           process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QMap<QString, QString> TreeOf(const QString& folder) {
    QMap<QString, QString> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // lstat describes a link itself rather than its target.
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        // Permission bits are shown in octal, so mode 0755 gives "755".
        const QString mode = QString::number(info.st_mode & 07777, 8);
        const QString relative = QDir(folder).relativeFilePath(path);
        // The install lock's hidden folder is the updater's, no part of the product.
        if (relative == JournalPlace::kHiddenFolder ||
            relative.startsWith(JournalPlace::kHiddenFolder + u'/')) {
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            tree.insert(relative, "link " + QFile::symLinkTarget(path));
        } else if (S_ISDIR(info.st_mode)) {
            tree.insert(relative, "folder " + mode);
        } else if (!S_ISREG(info.st_mode)) {
            tree.insert(relative, "special " + mode);
        } else {
            tree.insert(
                relative,
                "file " + mode + " " +
                    QCryptographicHash::hash(ReadBytes(path), QCryptographicHash::Sha256).toHex());
        }
    }
    return tree;
}

// Reruns this binary under setpriv as nobody/nogroup with no extra groups, filtered to the one
// test. The child's output is forwarded, and it has up to 600000 ms (10 minutes) to finish.
bool RunAsOrdinaryAccount(const QString& testName) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QStringLiteral("setpriv"),
                {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                 QCoreApplication::applicationFilePath(), "--gtest_filter=" + testName});
    return child.waitForFinished(600000) && child.exitStatus() == QProcess::NormalExit &&
           child.exitCode() == 0;
}

} // namespace km::test
