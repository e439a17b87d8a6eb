#include "platform/channel.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "platform/channel_wire.h"
#include "shared/error.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace km {
namespace {

// Bounds that keep a misbehaving peer of the same user from starving the event loop.
constexpr std::size_t kMaxConnections = 64;
constexpr int kMaxAcceptsPerWakeup = 64;
constexpr int kHalfMessageTimeoutMs = 3000;

QString SystemErrorText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool PeerIsOwnUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == ::geteuid();
}

} // namespace

// One post per connection: a sender connects, writes one record and closes. Connections are
// read in the order they were accepted, and every older connection is read before a newer
// one, so posts of one sender arrive in the order they were made.
struct ChannelEndpoint::Impl {
    struct Connection {
        int fd = -1;
        std::unique_ptr<QSocketNotifier> notifier;
        ChannelRecordBytes buffer{};
        std::size_t filled = 0;
        QElapsedTimer age;
    };

    ChannelEndpoint* owner;
    QString socketPath;
    FileDescriptor lockFile;
    int listenFd = -1;
    std::unique_ptr<QSocketNotifier> listenNotifier;
    std::deque<std::unique_ptr<Connection>> connections;
    std::deque<ChannelRecord> pending;
    QTimer sweepTimer;

    Impl(ChannelEndpoint* endpoint, const QString& caption);
    ~Impl();

    void Listen(const QString& caption);
    void AcceptReady();
    void ConnectionReadable();
    // Reads what the connection holds; false when it is finished and has been closed.
    bool Read(Connection& connection);
    void ReadAll();
    void Close(Connection* connection);
    void SweepStale();
    void DeliverPending();
};

ChannelEndpoint::Impl::Impl(ChannelEndpoint* endpoint, const QString& caption) : owner(endpoint) {
    socketPath = EndpointSocketPath(caption);
    const QString lockPath = EndpointLockPath(caption);
    lockFile.Reset(OpenRegular(QFile::encodeName(lockPath).toStdString(), O_RDWR | O_CREAT, 0600));
    if (!lockFile.Valid()) {
        throw Error(QStringLiteral("Cannot open \"%1\": %2").arg(lockPath, SystemErrorText()));
    }
    // The lock marks the live owner; the kernel drops it with a killed owner, whose socket
    // file is then stale and may be replaced. A live endpoint is never taken over.
    if (::flock(lockFile.Get(), LOCK_EX | LOCK_NB) != 0) {
        throw Error(QStringLiteral("The window \"%1\" exists already").arg(caption));
    }
    Listen(caption);
    sweepTimer.setInterval(kHalfMessageTimeoutMs / 3);
    QObject::connect(&sweepTimer, &QTimer::timeout, owner, [this] { SweepStale(); });
}

void ChannelEndpoint::Impl::Listen(const QString& caption) {
    const QByteArray native = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (native.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        throw Error(QStringLiteral("The runtime folder path is too long for \"%1\"").arg(caption));
    }
    std::memcpy(address.sun_path, native.constData(), native.size());
    ::unlink(native.constData());
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0 ||
        ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(native.constData(), 0600) != 0 || ::listen(listenFd, SOMAXCONN) != 0) {
        const QString reason = SystemErrorText();
        if (listenFd >= 0) {
            ::close(listenFd);
        }
        throw Error(QStringLiteral("Cannot create the window \"%1\": %2").arg(caption, reason));
    }
    listenNotifier = std::make_unique<QSocketNotifier>(listenFd, QSocketNotifier::Read);
    QObject::connect(listenNotifier.get(), &QSocketNotifier::activated, owner,
                     [this] { AcceptReady(); });
}

ChannelEndpoint::Impl::~Impl() {
    listenNotifier.reset();
    while (!connections.empty()) {
        Close(connections.front().get());
    }
    // Unlinked while the lock is still held, so a successor's fresh socket is never removed.
    ::unlink(QFile::encodeName(socketPath).constData());
    ::close(listenFd);
}

void ChannelEndpoint::Impl::AcceptReady() {
    for (int accepted = 0; accepted < kMaxAcceptsPerWakeup; ++accepted) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        if (!PeerIsOwnUser(fd)) {
            ::close(fd);
            continue;
        }
        // Whatever a sender wrote before making this connection is complete by now.
        ReadAll();
        if (connections.size() >= kMaxConnections) {
            Close(connections.front().get());
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->age.start();
        if (!Read(*connection)) {
            continue;
        }
        connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(connection->notifier.get(), &QSocketNotifier::activated, owner,
                         [this] { ConnectionReadable(); });
        connections.push_back(std::move(connection));
        if (!sweepTimer.isActive()) {
            sweepTimer.start();
        }
    }
    DeliverPending();
}

void ChannelEndpoint::Impl::ConnectionReadable() {
    ReadAll();
    DeliverPending();
}

bool ChannelEndpoint::Impl::Read(Connection& connection) {
    for (;;) {
        const ssize_t n = ::recv(connection.fd, connection.buffer.data() + connection.filled,
                                 connection.buffer.size() - connection.filled, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n > 0) {
            connection.filled += static_cast<std::size_t>(n);
            if (connection.filled < connection.buffer.size()) {
                continue;
            }
            if (const auto record = DecodeRecord(connection.buffer)) {
                pending.push_back(*record);
            }
        }
        // A complete record, the end of the stream (half a record is dropped) or an error.
        if (connection.notifier) {
            Close(&connection);
        } else {
            ::close(connection.fd);
        }
        return false;
    }
}

void ChannelEndpoint::Impl::ReadAll() {
    std::size_t i = 0;
    while (i < connections.size()) {
        if (Read(*connections[i])) {
            ++i;
        }
    }
}

void ChannelEndpoint::Impl::Close(Connection* connection) {
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->get() == connection) {
            std::unique_ptr<Connection> owned = std::move(*it);
            connections.erase(it);
            owned->notifier.reset();
            ::close(owned->fd);
            break;
        }
    }
    if (connections.empty()) {
        sweepTimer.stop();
    }
}

void ChannelEndpoint::Impl::SweepStale() {
    while (!connections.empty() && connections.front()->age.hasExpired(kHalfMessageTimeoutMs)) {
        Close(connections.front().get());
    }
}

void ChannelEndpoint::Impl::DeliverPending() {
    // One message per call. While more wait, the next delivery is queued on the event loop
    // first, so a handler that runs a nested loop (a message box) still gets the rest in
    // order, as a window's queue does under a modal box. The endpoint may be destroyed by a
    // handler: the queued call then never runs.
    if (pending.empty()) {
        return;
    }
    const ChannelRecord record = pending.front();
    pending.pop_front();
    if (!pending.empty()) {
        QMetaObject::invokeMethod(
            owner, [this] { DeliverPending(); }, Qt::QueuedConnection);
    }
    if (record.kind == ChannelRecord::Kind::Activate) {
        emit owner->ActivateRequested();
    } else {
        emit owner->MessageReceived(record.message, record.code, record.param);
    }
}

ChannelEndpoint::ChannelEndpoint(const QString& caption, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this, caption)) {}

ChannelEndpoint::~ChannelEndpoint() = default;

} // namespace km
