#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace km {

// The local channel that stands in for finding a window by its caption and posting a message
// to it. A receiver owns a ChannelEndpoint for its caption from window creation to exit;
// anyone of the same user can post (message, code, param) to it.
class Channel {
public:
    virtual ~Channel() = default;
    // True when a live endpoint answers for the caption (a stale one left by a killed
    // process counts as none).
    virtual bool WindowExists(const QString& caption) = 0;
    // Posts without waiting; a message to a missing receiver is lost silently.
    virtual void Post(const QString& caption, int message, int code, int param) = 0;
    // Asks the receiver to bring its window to the foreground; lost when none exists.
    virtual void RequestActivate(const QString& caption) = 0;
};

// The real channel over AF_UNIX sockets in the user's runtime folder.
class LocalChannel final : public Channel {
public:
    bool WindowExists(const QString& caption) override;
    void Post(const QString& caption, int message, int code, int param) override;
    void RequestActivate(const QString& caption) override;
};

// The process-wide real channel.
Channel& SystemChannel();

// The receiving end for one caption. Messages are delivered on the Qt event loop of the
// thread that created it, one signal per message, in the order each sender posted them.
// Peers of another user, malformed and oversized messages are dropped.
class ChannelEndpoint : public QObject {
    Q_OBJECT
public:
    // Throws km::Error when the endpoint cannot be created, also when a live endpoint for the
    // caption exists already (the caller checks WindowExists first).
    explicit ChannelEndpoint(const QString& caption, QObject* parent = nullptr);
    ~ChannelEndpoint() override;

Q_SIGNALS:
    void MessageReceived(int message, int code, int param);
    void ActivateRequested();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace km
