/*
 * Sends to a ChannelEndpoint by caption: each operation turns the caption into a socket path, and
 * a path that cannot be had means no receiver. WindowExists only connects and closes; Post and
 * RequestActivate encode one record and hand it to SendToEndpoint without checking its result.
 */
#include "platform/channel.h"

#include "platform/channel_wire.h"

#include <unistd.h>

#include <exception>

namespace km {
namespace {

// A caller cannot use a runtime folder that fails its checks: for it no window exists.
QString SocketPathOrEmpty(const QString& caption) {
    try {
        return EndpointSocketPath(caption);
    } catch (const std::exception&) {
        // Any exception from the path lookup becomes an empty path, which WindowExists and Send
        // treat as no window.
        return {};
    }
}

void Send(const QString& caption, const ChannelRecord& record) {
    const QString path = SocketPathOrEmpty(caption);
    if (path.isEmpty()) {
        return;
    }
    const ChannelRecordBytes bytes = EncodeRecord(record);
    SendToEndpoint(path, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

} // namespace

bool LocalChannel::WindowExists(const QString& caption) {
    const QString path = SocketPathOrEmpty(caption);
    if (path.isEmpty()) {
        return false;
    }
    const int fd = ConnectToEndpoint(path);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

void LocalChannel::Post(const QString& caption, int message, int code, int param) {
    Send(caption, ChannelRecord{ChannelRecord::Kind::Message, message, code, param});
}

void LocalChannel::RequestActivate(const QString& caption) {
    Send(caption, ChannelRecord{ChannelRecord::Kind::Activate, 0, 0, 0});
}

Channel& SystemChannel() {
    // One instance, built on the first call and shared by all callers.
    static LocalChannel channel;
    return channel;
}

} // namespace km
