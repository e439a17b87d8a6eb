#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>

namespace km {

// What travels over the local channel: one fixed-size record per post, little-endian.
// Layout: magic "KMCH", version 16 bit, kind 16 bit, message, code, param (32 bit each).
struct ChannelRecord {
    enum class Kind : quint16 { Message = 1, Activate = 2 };
    Kind kind = Kind::Message;
    qint32 message = 0;
    qint32 code = 0;
    qint32 param = 0;
};

inline constexpr std::size_t kChannelRecordSize = 20;
using ChannelRecordBytes = std::array<char, kChannelRecordSize>;

ChannelRecordBytes EncodeRecord(const ChannelRecord& record);
// Empty for a record with a wrong magic, version or kind.
std::optional<ChannelRecord> DecodeRecord(const ChannelRecordBytes& bytes);

// The socket file that answers for a caption: a hash of the caption, so any caption gives a
// short, safe file name. Throws km::Error when the runtime folder cannot be used.
QString EndpointSocketPath(const QString& caption);
// The file whose flock marks the live owner of that socket.
QString EndpointLockPath(const QString& caption);

// Connects to the socket file; -1 when nothing listens there (missing or stale file).
// The connect waits at most a moment when the receiver's queue is full.
int ConnectToEndpoint(const QString& socketPath);
// Connects, writes the bytes and closes; false when nothing listens or the write failed.
bool SendToEndpoint(const QString& socketPath, const QByteArray& bytes);

} // namespace km
