/*
 * Exercises the caption-addressed message channel across real processes. A ChannelEndpoint owns a
 * Unix socket at EndpointSocketPath(caption), SystemChannel posts messages and activation requests
 * to it, and PeerProcess runs helper peers in modes such as "echo", "post", "serve", "agent" and
 * "raw". Inbox records what an endpoint emits, and its WaitFor spins the event loop so deliveries
 * are processed while the test waits, so each test builds the endpoint and Inbox before starting
 * senders. ConnectRaw and RecordBytes bypass SystemChannel to feed split, truncated, garbage or
 * flooding bytes straight to the socket, checking that the receiver drops them and keeps serving
 * others.
 */
#include "peer_process.h"
#include "platform/channel.h"
#include "platform/channel_wire.h"
#include "platform/window_waits.h"
#include "shared/clock.h"
#include "shared/error.h"
#include "shared/protocol.h"
#include "support/temp_dir.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace km {
namespace {

using test::PeerProcess;
using test::SpinUntil;

// One emitted MessageReceived signal; the defaulted equality lets tests compare whole vectors of
// deliveries with EXPECT_EQ.
struct Delivery {
    int message;
    int code;
    int param;
    bool operator==(const Delivery&) const = default;
};

// Collects what an endpoint delivers.
class Inbox {
public:
    // Both lambdas capture this, so each test declares the Inbox after its endpoint and processes
    // no events once it is gone.
    explicit Inbox(ChannelEndpoint& endpoint) {
        QObject::connect(&endpoint, &ChannelEndpoint::MessageReceived,
                         [this](int message, int code, int param) {
                             messages.push_back({message, code, param});
                         });
        QObject::connect(&endpoint, &ChannelEndpoint::ActivateRequested, [this] { ++activations; });
    }
    // Returns false if fewer than count messages arrived within timeoutMs; the count is
    // cumulative, so a later wait passes the total including earlier deliveries, as the flood test
    // does with WaitFor(2).
    bool WaitFor(std::size_t count, int timeoutMs = 10000) {
        return SpinUntil([&] { return messages.size() >= count; }, timeoutMs);
    }
    // Only the codes, in delivery order, for tests that split deliveries by code range.
    std::vector<int> Codes() const {
        std::vector<int> codes;
        for (const Delivery& d : messages) {
            codes.push_back(d.code);
        }
        return codes;
    }
    std::vector<Delivery> messages;
    int activations = 0;
};

// A client socket of this process, connected without blocking; -1 when the connect failed.
int ConnectRaw(const QString& path) {
    // encodeName gives the path in the filesystem's 8-bit encoding, which is what sun_path holds.
    const QByteArray native = QFile::encodeName(path);
    // Zero-initialised, so the bytes after the copied path serve as the terminating NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), native.size());
    // Non-blocking so that neither connect nor later sends can stall the test's event loop.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // On failure the descriptor is closed and -1 returned; callers skip or assert on it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The bytes of a Message record as sent on the wire, so raw-socket tests can send all of it, a
// prefix, or a tampered copy.
QByteArray RecordBytes(int message, int code, int param) {
    const ChannelRecordBytes bytes =
        EncodeRecord({ChannelRecord::Kind::Message, message, code, param});
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Inclusive on both ends: ToStrings(1, 300) yields 300 strings.
QStringList ToStrings(int from, int to) {
    QStringList list;
    for (int i = from; i <= to; ++i) {
        list << QString::number(i);
    }
    return list;
}

TEST(ChannelRecordTest, RoundTripsAndRejectsForeignRecords) {
    // A negative param checks that signed values survive the round trip.
    const ChannelRecord sent{ChannelRecord::Kind::Message, WM_AGENT_COMMAND, CMD_CLOSE, -7};
    const auto back = DecodeRecord(EncodeRecord(sent));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, sent.kind);
    EXPECT_EQ(back->message, sent.message);
    EXPECT_EQ(back->code, sent.code);
    EXPECT_EQ(back->param, sent.param);

    // Flipping bit 0x40 of the magic, version or kind byte must make decoding fail rather than
    // yield a different record.
    for (const std::size_t offset : {0u, 4u, 6u}) { // magic, version, kind
        ChannelRecordBytes damaged = EncodeRecord(sent);
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x40);
        EXPECT_FALSE(DecodeRecord(damaged)) << "byte " << offset;
    }
}

// The echo peer answers each command with a watcher status whose code is the command code plus 100
// and whose param is unchanged, as expectedStatuses encodes.
TEST(ChannelTest, CommandsAndStatusesArriveInOrderBetweenTwoProcesses) {
    ChannelEndpoint watcher(kWatcherCaption);
    Inbox inbox(watcher);
    PeerProcess agent({QStringLiteral("echo"), kAgentCaption, kWatcherCaption});
    // Waiting for "ready" ensures the agent's endpoint exists; earlier posts would be lost
    // silently, as a later test shows.
    ASSERT_TRUE(agent.WaitForLine(QStringLiteral("ready")));

    std::vector<int> sent;
    for (int round = 0; round < 5; ++round) {
        // Five rounds over every code from CMD_SHOW to CMD_DOWNLOAD_PRODUCT, so order is checked
        // over a long run of mixed codes.
        for (int code = CMD_SHOW; code <= CMD_DOWNLOAD_PRODUCT; ++code) {
            SystemChannel().Post(kAgentCaption, WM_AGENT_COMMAND, code, kMessageParam);
            sent.push_back(code);
        }
    }
    ASSERT_TRUE(inbox.WaitFor(sent.size()));

    QStringList expectedAtAgent;
    std::vector<Delivery> expectedStatuses;
    for (const int code : sent) {
        expectedAtAgent << QStringLiteral("msg %1 %2 999").arg(WM_AGENT_COMMAND).arg(code);
        expectedStatuses.push_back({WM_WATCHER_STATUS, code + 100, kMessageParam});
    }
    EXPECT_EQ(inbox.messages, expectedStatuses);
    // mid(1) skips the peer's leading "ready" line; each further line records one received message
    // as "msg <message> <code> <param>".
    EXPECT_EQ(agent.Lines().mid(1), expectedAtAgent);
}

// Two peers post 300 codes each at once: 1 to 300 from the first, 1001 to 1300 from the second, so
// splitting at 1000 recovers each stream. Interleaving between the streams is allowed; only each
// stream's own order is checked.
TEST(ChannelTest, EachSenderKeepsItsOrderWhenSendersInterleave) {
    const QString caption = QStringLiteral("order test");
    ChannelEndpoint endpoint(caption);
    Inbox inbox(endpoint);
    const QString message = QString::number(WM_WATCHER_STATUS);
    PeerProcess first(QStringList{QStringLiteral("post"), caption, message} + ToStrings(1, 300));
    PeerProcess second(QStringList{QStringLiteral("post"), caption, message} +
                       ToStrings(1001, 1300));
    ASSERT_TRUE(inbox.WaitFor(600, 20000));
    EXPECT_EQ(first.WaitForExit(), 0);
    EXPECT_EQ(second.WaitForExit(), 0);

    std::vector<int> fromFirst;
    std::vector<int> fromSecond;
    for (const int code : inbox.Codes()) {
        (code < 1000 ? fromFirst : fromSecond).push_back(code);
    }
    std::vector<int> expectedFirst(300);
    std::vector<int> expectedSecond(300);
    for (int i = 0; i < 300; ++i) {
        expectedFirst[i] = i + 1;
        expectedSecond[i] = i + 1001;
    }
    EXPECT_EQ(fromFirst, expectedFirst);
    EXPECT_EQ(fromSecond, expectedSecond);
}

// Posting or requesting activation for a caption with no endpoint must neither throw nor hang.
TEST(ChannelTest, PostsToAMissingOrKilledReceiverAreLostSilently) {
    const QString caption = QStringLiteral("nobody home");
    EXPECT_FALSE(SystemChannel().WindowExists(caption));
    SystemChannel().Post(caption, WM_AGENT_COMMAND, CMD_CLOSE, kMessageParam);
    SystemChannel().RequestActivate(caption);

    auto receiver = std::make_unique<PeerProcess>(QStringList{QStringLiteral("serve"), caption});
    ASSERT_TRUE(receiver->WaitForLine(QStringLiteral("ready")));
    EXPECT_TRUE(SystemChannel().WindowExists(caption));
    // KillHard gives the peer no chance to clean up, leaving a stale socket file.
    receiver->KillHard();

    // The killed receiver's socket file stays behind; it counts as no window.
    EXPECT_TRUE(QFileInfo::exists(EndpointSocketPath(caption)));
    // A stale file alone does not count as a window, so existence is judged by more than the file
    // being present.
    EXPECT_FALSE(SystemChannel().WindowExists(caption));
    SystemChannel().Post(caption, WM_AGENT_COMMAND, CMD_CLOSE, kMessageParam);

    // And it does not stop the next start.
    ChannelEndpoint next(caption);
    Inbox inbox(next);
    // The new endpoint takes over the stale path, and it sees only the new message; the posts made
    // to the dead receiver are not replayed.
    EXPECT_TRUE(SystemChannel().WindowExists(caption));
    PeerProcess sender({QStringLiteral("post"), caption, QString::number(WM_AGENT_COMMAND),
                        QString::number(CMD_SHOW)});
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages, (std::vector<Delivery>{{WM_AGENT_COMMAND, CMD_SHOW, 999}}));
}

// WaitForWindow and WaitForWindowGone poll the probe against the real clock until the peer's
// endpoint appears and then vanishes.
TEST(ChannelTest, WaitsSeeAnotherProgramsWindowComeAndGo) {
    const QString caption = QStringLiteral("coming and going");
    const WindowProbe probe = [](const QString& c) { return SystemChannel().WindowExists(c); };
    PeerProcess peer({QStringLiteral("serve"), caption});
    EXPECT_TRUE(WaitForWindow(caption, probe, RealClock()));
    // Closing stdin is what ends the "serve" peer here, letting it exit normally.
    peer.CloseInput();
    EXPECT_TRUE(WaitForWindowGone(caption, probe, RealClock()));
    EXPECT_EQ(peer.WaitForExit(), 0);
    // Unlike the killed receiver, a clean exit leaves no socket file behind.
    EXPECT_FALSE(QFileInfo::exists(EndpointSocketPath(caption)));
}

// A second agent on an occupied caption prints only "second", asks the first to come forward and
// exits 0; the first reports the request as "activate".
TEST(ChannelTest, SecondAgentBringsTheFirstForwardAndEnds) {
    PeerProcess first({QStringLiteral("agent"), kAgentCaption});
    ASSERT_TRUE(first.WaitForLine(QStringLiteral("ready")));
    PeerProcess second({QStringLiteral("agent"), kAgentCaption});
    EXPECT_EQ(second.WaitForExit(), 0);
    EXPECT_EQ(second.Lines(), QStringList{QStringLiteral("second")});
    EXPECT_TRUE(first.WaitForLine(QStringLiteral("activate")));
    EXPECT_TRUE(SystemChannel().WindowExists(kAgentCaption));
}

// Four agents start at once on one caption; exactly one prints "ready", and each other one must
// print "second" or a line starting "refused" and exit with a status other than -1.
TEST(ChannelTest, RacingStartsLeaveExactlyOneEndpoint) {
    std::vector<std::unique_ptr<PeerProcess>> starts;
    for (int i = 0; i < 4; ++i) {
        starts.push_back(std::make_unique<PeerProcess>(
            QStringList{QStringLiteral("agent"), QStringLiteral("race")}));
    }
    int running = 0;
    for (auto& start : starts) {
        // A start's first line decides its role, so the loop waits until it has one.
        ASSERT_TRUE(SpinUntil([&] { return !start->Lines().isEmpty(); }));
        const QString said = start->Lines().value(0);
        if (said == u"ready") {
            ++running;
        } else {
            EXPECT_TRUE(said == u"second" || said.startsWith(u"refused")) << said.toStdString();
            EXPECT_NE(start->WaitForExit(), -1);
        }
    }
    EXPECT_EQ(running, 1);
}

TEST(ChannelTest, LiveEndpointIsNeverTakenOver) {
    const QString caption = QStringLiteral("taken");
    PeerProcess owner({QStringLiteral("serve"), caption});
    ASSERT_TRUE(owner.WaitForLine(QStringLiteral("ready")));
    // Building an endpoint for a caption a live process holds throws Error, and the owner keeps
    // receiving afterwards, as the CMD_PASS post checks.
    EXPECT_THROW(ChannelEndpoint{caption}, Error);

    SystemChannel().Post(caption, WM_AGENT_COMMAND, CMD_PASS, kMessageParam);
    EXPECT_TRUE(owner.WaitForLine(QStringLiteral("msg 32769 102 999")));
}

// Destroying the endpoint deletes its socket file, so the caption reads as gone at once.
TEST(ChannelTest, EndpointRemovesItsSocketOnExit) {
    const QString caption = QStringLiteral("short lived");
    {
        ChannelEndpoint endpoint(caption);
        EXPECT_TRUE(SystemChannel().WindowExists(caption));
    }
    EXPECT_FALSE(SystemChannel().WindowExists(caption));
    EXPECT_FALSE(QFileInfo::exists(EndpointSocketPath(caption)));
}

// The handler deletes the endpoint that is emitting; the sender posts two messages, and only the
// first may be handled, with no crash.
TEST(ChannelTest, HandlerMayDestroyTheEndpoint) {
    const QString caption = QStringLiteral("closing");
    auto* endpoint = new ChannelEndpoint(caption);
    int handled = 0;
    QObject::connect(endpoint, &ChannelEndpoint::MessageReceived, [&](int, int, int) {
        ++handled;
        delete endpoint;
    });
    PeerProcess sender({QStringLiteral("post"), caption, QString::number(WM_AGENT_COMMAND),
                        QStringLiteral("108"), QStringLiteral("101")});
    ASSERT_EQ(sender.WaitForExit(), 0);
    ASSERT_TRUE(SpinUntil([&] { return handled > 0; }));
    // A condition that never holds turns SpinUntil into a 200 ms event-loop run, giving a stray
    // second delivery time to show up.
    SpinUntil([] { return false; }, 200);
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(SystemChannel().WindowExists(caption));
}

TEST(ChannelTest, RecordSplitAcrossWritesIsDeliveredWhole) {
    const QString caption = QStringLiteral("split");
    ChannelEndpoint endpoint(caption);
    Inbox inbox(endpoint);
    const int fd = ConnectRaw(EndpointSocketPath(caption));
    ASSERT_GE(fd, 0);
    const QByteArray record = RecordBytes(WM_AGENT_COMMAND, CMD_FETCH_AGENT, 999);
    ASSERT_EQ(::send(fd, record.constData(), 7, MSG_NOSIGNAL), 7);
    // Runs events for 100 ms between the writes, so the endpoint reads the first 7 bytes alone and
    // must hold them until the rest arrives.
    SpinUntil([] { return false; }, 100);
    ASSERT_EQ(::send(fd, record.constData() + 7, record.size() - 7, MSG_NOSIGNAL),
              record.size() - 7);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages, (std::vector<Delivery>{{WM_AGENT_COMMAND, CMD_FETCH_AGENT, 999}}));
    ::close(fd);
}

TEST(ChannelTest, HalfMessageIsDroppedAndItsConnectionClosed) {
    const QString caption = QStringLiteral("half");
    ChannelEndpoint endpoint(caption);
    Inbox inbox(endpoint);
    const int fd = ConnectRaw(EndpointSocketPath(caption));
    ASSERT_GE(fd, 0);
    const QByteArray record = RecordBytes(WM_AGENT_COMMAND, CMD_CLOSE, 999);
    // Only 10 bytes of the record are sent, then nothing; the receiver must drop them and close
    // the connection rather than wait forever.
    ASSERT_EQ(::send(fd, record.constData(), 10, MSG_NOSIGNAL), 10);
    // The receiver gives up on the silent sender and closes its end.
    char byte = 0;
    // recv returning 0 means the receiver closed its end; -1 under MSG_DONTWAIT means nothing yet,
    // so polling continues for up to 8 s.
    EXPECT_TRUE(SpinUntil([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; }, 8000));
    ::close(fd);
    EXPECT_TRUE(inbox.messages.empty());
}

TEST(ChannelTest, GarbageHalfMessagesAndFloodsDoNotStallTheReceiver) {
    const QString caption = QStringLiteral("flooded");
    ChannelEndpoint endpoint(caption);
    Inbox inbox(endpoint);
    const QString path = EndpointSocketPath(caption);
    int ticks = 0;
    // The ticker counts event-loop turns while the flood and 300 bad clients hit the socket; a
    // positive count shows the loop kept running.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);

    // One peer that keeps writing as much as the socket takes.
    const int flood = ConnectRaw(path);
    ASSERT_GE(flood, 0);
    const QByteArray chunk(64 * 1024, '\xff');
    QTimer flooder;
    QObject::connect(&flooder, &QTimer::timeout, [&] {
        ::send(flood, chunk.constData(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    // An interval of 0 fires on every event-loop turn; MSG_DONTWAIT drops a chunk when the socket
    // buffer is full instead of blocking.
    flooder.start(0);

    std::vector<int> clients;
    const QByteArray garbage(20, '\x5a');
    // The first 11 bytes of a real record, cut short.
    const QByteArray half = RecordBytes(WM_AGENT_COMMAND, CMD_CLOSE, 999).left(11);
    QByteArray wrongKind = RecordBytes(WM_AGENT_COMMAND, CMD_CLOSE, 999);
    // Offset 6 is the kind byte, per the round-trip test, here set to a value no record kind uses.
    wrongKind[6] = 9;
    // Clients cycle through garbage, half record and wrong kind by i % 3; a connect that fails is
    // skipped rather than failing the test.
    for (int i = 0; i < 300; ++i) {
        const int fd = ConnectRaw(path);
        if (fd < 0) {
            continue;
        }
        clients.push_back(fd);
        const QByteArray& payload = i % 3 == 0 ? garbage : i % 3 == 1 ? half : wrongKind;
        ::send(fd, payload.constData(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    PeerProcess sender({QStringLiteral("post"), caption, QString::number(WM_WATCHER_STATUS),
                        QString::number(ST_INSTALLED)});
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(sender.WaitForExit(), 0);
    // Exactly one delivery: neither the flood nor any of the bad payloads produced a message.
    EXPECT_EQ(inbox.messages, (std::vector<Delivery>{{WM_WATCHER_STATUS, ST_INSTALLED, 999}}));
    EXPECT_GT(ticks, 0);

    flooder.stop();
    ::close(flood);
    for (const int fd : clients) {
        ::close(fd);
    }
    // After every bad peer closes, a second post must still arrive, showing the receiver kept
    // listening.
    PeerProcess after({QStringLiteral("post"), caption, QString::number(WM_WATCHER_STATUS),
                       QString::number(ST_AGENT_FETCHED)});
    ASSERT_TRUE(inbox.WaitFor(2));
    EXPECT_EQ(inbox.messages.back(), (Delivery{WM_WATCHER_STATUS, ST_AGENT_FETCHED, 999}));
}

TEST(ChannelTest, PeerOfAnotherUserCannotDeliver) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the peer as user nobody";
    }
    const QString caption = QStringLiteral("private");
    ChannelEndpoint endpoint(caption);
    Inbox inbox(endpoint);
    // Let the other user reach the socket at all: a link in a folder anyone may enter, and
    // the socket open to anyone. Only the receiver's own check stands in the way.
    test::TempDir shared;
    // 0755 lets other users enter the temp folder.
    ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
    const QByteArray link =
        QFile::encodeName(QString::fromStdString(shared.folder()) + "peer.sock");
    // A hard link shares the socket's inode, so the other user reaches the same endpoint through
    // the shared folder.
    ASSERT_EQ(::link(QFile::encodeName(EndpointSocketPath(caption)).constData(), link.constData()),
              0);
    // chmod through the link changes the socket inode itself.
    ASSERT_EQ(::chmod(link.constData(), 0777), 0);

    const QString hex = QString::fromLatin1(RecordBytes(WM_AGENT_COMMAND, CMD_CLOSE, 999).toHex());
    PeerProcess stranger(
        {QStringLiteral("raw"), QFile::decodeName(link), hex, QStringLiteral("nobody")});
    EXPECT_EQ(stranger.WaitForExit(), 0);
    // "connected" shows the stranger got past the filesystem, so its missing delivery is the
    // receiver's refusal.
    EXPECT_EQ(stranger.Lines().value(0), QStringLiteral("connected"));

    // The same link from this process's own account, whose record must be delivered.
    PeerProcess own({QStringLiteral("raw"), QFile::decodeName(link),
                     QString::fromLatin1(RecordBytes(WM_AGENT_COMMAND, CMD_SHOW, 999).toHex())});
    EXPECT_EQ(own.WaitForExit(), 0);
    ASSERT_TRUE(inbox.WaitFor(1));
    // 200 ms more event processing so that a late delivery from the stranger would still be
    // caught.
    SpinUntil([] { return false; }, 200);
    EXPECT_EQ(inbox.messages, (std::vector<Delivery>{{WM_AGENT_COMMAND, CMD_SHOW, 999}}));
}

} // namespace
} // namespace km
