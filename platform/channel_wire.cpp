/*
 * Packs a ChannelRecord into a fixed 20-byte little-endian record and unpacks it again, refusing
 * any record with a wrong magic, version or kind. It also derives a caption's socket and lock file
 * names from a SHA-256 hash under the runtime folder, and sends bytes to a Unix stream socket. To
 * send, SendToEndpoint connects through ConnectToEndpoint, writes every byte and closes the
 * socket.
 */
#include "platform/channel_wire.h"

#include "platform/runtime_folder.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace km {
namespace {

constexpr char kMagic[4] = {'K', 'M', 'C', 'H'};
constexpr quint16 kVersion = 1;
// A receiver frozen in one of the programs' blocking waits must not freeze the sender.
constexpr int kConnectTimeoutMs = 2000;

QString EndpointBaseName(const QString& caption) {
    const QByteArray hash = QCryptographicHash::hash(caption.toUtf8(), QCryptographicHash::Sha256);
    // The first 16 hash bytes give 32 hex digits, so every caption, however long, yields "ch-"
    // plus 32 characters.
    return RuntimeFolder() + QStringLiteral("ch-") + QString::fromLatin1(hash.left(16).toHex());
}

template <typename T> void Put(char* at, T value) {
    qToLittleEndian(value, at);
}

template <typename T> T Get(const char* at) {
    return qFromLittleEndian<T>(at);
}

} // namespace

// Offsets: magic 0-3, version 4-5, kind 6-7, message 8-11, code 12-15, param 16-19, which fills
// exactly kChannelRecordSize bytes.
ChannelRecordBytes EncodeRecord(const ChannelRecord& record) {
    ChannelRecordBytes bytes{};
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    Put<quint16>(bytes.data() + 4, kVersion);
    Put<quint16>(bytes.data() + 6, static_cast<quint16>(record.kind));
    Put<qint32>(bytes.data() + 8, record.message);
    Put<qint32>(bytes.data() + 12, record.code);
    Put<qint32>(bytes.data() + 16, record.param);
    return bytes;
}

std::optional<ChannelRecord> DecodeRecord(const ChannelRecordBytes& bytes) {
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
        Get<quint16>(bytes.data() + 4) != kVersion) {
        return std::nullopt;
    }
    const auto kind = static_cast<ChannelRecord::Kind>(Get<quint16>(bytes.data() + 6));
    // The cast accepts any 16-bit value, so only the two known kinds pass; a kind of 3 yields
    // nullopt.
    if (kind != ChannelRecord::Kind::Message && kind != ChannelRecord::Kind::Activate) {
        return std::nullopt;
    }
    ChannelRecord record;
    record.kind = kind;
    record.message = Get<qint32>(bytes.data() + 8);
    record.code = Get<qint32>(bytes.data() + 12);
    record.param = Get<qint32>(bytes.data() + 16);
    return record;
}

QString EndpointSocketPath(const QString& caption) {
    return EndpointBaseName(caption) + QStringLiteral(".sock");
}

QString EndpointLockPath(const QString& caption) {
    return EndpointBaseName(caption) + QStringLiteral(".lock");
}

int ConnectToEndpoint(const QString& socketPath) {
    const QByteArray native = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating NUL; the zero-initialized address supplies it
    // after the memcpy.
    if (native.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        return -1;
    }
    std::memcpy(address.sun_path, native.constData(), native.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // 2000 ms becomes {2 s, 0 µs}; on Linux the send timeout also bounds a blocking connect on a
    // Unix socket.
    const timeval timeout{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendToEndpoint(const QString& socketPath, const QByteArray& bytes) {
    const int fd = ConnectToEndpoint(socketPath);
    if (fd < 0) {
        return false;
    }
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a vanished receiver give EPIPE instead of raising SIGPIPE in this
        // process.
        const ssize_t n = ::send(fd, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Any error other than EINTR, or a zero-byte send, ends the loop with a short count.
        if (n <= 0) {
            break;
        }
        sent += n;
    }
    ::close(fd);
    // Empty bytes still need a listener: after a successful connect this returns true.
    return sent == bytes.size();
}

} // namespace km
