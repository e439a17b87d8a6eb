#pragma once

#include "agent/agent_view.h"
#include "platform/channel.h"
#include "platform/launcher.h"
#include "shared/clock.h"
#include "support/test_files.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

namespace km::test {

// The test web server (data/http_server.py) on 127.0.0.1, serving a folder; stopped when
// destroyed.
class TestWebServer {
public:
    explicit TestWebServer(const QString& root);
    ~TestWebServer();
    int Port() const { return port_; }
    // "http://127.0.0.1:PORT/"
    QString BaseUrl() const;

private:
    QProcess process_;
    int port_ = 0;
};

// nginx on 127.0.0.1 serving a folder the way makers serve releases (the configuration of
// tests/e2e/harness/nginx.py, kept with its logs in work); stopped when destroyed.
class TestNginx {
public:
    struct Options {
        // Slows every request that asks for no range (e.g. "1m" a second) after its first
        // slowAfter bytes, so a test can stop a first transfer at a chosen point and see the
        // rest come at full speed.
        QString firstTransferRate;
        qint64 slowAfter = 0;
        // False: the server ignores Range, like one without range support.
        bool ranges = true;
    };
    // One line of the access log.
    struct Request {
        QString uri;
        int status = 0;
        qint64 bodyBytes = 0;
        QString range;
        QString ifRange;
        QString ifNoneMatch;
        QString ifModifiedSince;
    };

    TestNginx(const QString& root, const QString& work, const Options& options);
    ~TestNginx();
    // "http://127.0.0.1:PORT/"
    QString BaseUrl() const;
    // The requests served so far, oldest first.
    QList<Request> Requests() const;
    // From now on every transfer comes at full speed.
    void EndSlowTransfers() const;

private:
    QString work_;
    QProcess process_;
    int port_ = 0;
};

// tinyproxy on 127.0.0.1 that demands basic authentication; stopped when destroyed.
class TestProxy {
public:
    TestProxy(const QString& folder, const QString& user, const QString& password);
    ~TestProxy();
    int Port() const { return port_; }

private:
    QProcess process_;
    int port_ = 0;
};

// A process that holds a file open until it is destroyed.
class FileHolder {
public:
    explicit FileHolder(const QString& path);
    ~FileHolder();

private:
    QProcess process_;
};

// Records what the agent shows; ProcessEvents runs a hook so a test can post a command in
// the middle of a transfer.
class FakeView final : public AgentView {
public:
    void AppendMemoLine(const QString& line) override { memo.append(line); }
    QString LabelText() const override { return label; }
    void SetLabelText(const QString& text) override { label = text; }
    void SetButtonVisible(bool visible) override { buttonVisible = visible; }
    void SetButtonEnabled(bool enabled) override { buttonEnabled = enabled; }
    qint64 ProgressMaximum() const override { return progressMaximum; }
    void SetProgressMaximum(qint64 maximum) override { progressMaximum = maximum; }
    void SetProgressPosition(qint64 position) override { progressPosition = position; }
    void RepaintProgress() override {}
    void ShowWindow() override { visible = true; }
    bool WindowVisible() const override { return visible; }
    void CloseWindow() override {
        visible = false;
        closed = true;
    }
    void ProcessEvents() override {
        ++processEventsCalls;
        if (onProcessEvents) {
            onProcessEvents();
        }
    }
    void SetTimer1Enabled(bool enabled) override { timer1Enabled = enabled; }
    void SetTimer2Interval(int ms) override { timer2IntervalMs = ms; }
    void SetTimer2Enabled(bool enabled) override { timer2Enabled = enabled; }

    QStringList memo;
    QString label;
    bool buttonVisible = true;
    bool buttonEnabled = false;
    qint64 progressMaximum = 100;
    qint64 progressPosition = 0;
    bool visible = false;
    bool closed = false;
    int processEventsCalls = 0;
    bool timer1Enabled = false;
    int timer2IntervalMs = 2000;
    bool timer2Enabled = false;
    std::function<void()> onProcessEvents;
};

// Time stands still; sleeps are only counted.
class FakeClock final : public Clock {
public:
    QDateTime Now() const override { return now; }
    void Sleep(int ms) override { sleptMs += ms; }
    QDateTime now = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
    qint64 sleptMs = 0;
};

// Windows that exist are named in `existing`; posted statuses are recorded.
class RecordingChannel final : public Channel {
public:
    bool WindowExists(const QString& caption) override { return existing.contains(caption); }
    void Post(const QString& caption, int message, int code, int param) override;
    void RequestActivate(const QString&) override {}

    QSet<QString> existing;
    QList<int> statuses;
};

class RecordingLauncher final : public Launcher {
public:
    void Start(const QString& executable, const QStringList& arguments) override;
    QList<std::pair<QString, QStringList>> starts;
    bool fail = false;
};

// The maker's key pair and the signing of published files, as kmkiado does it.
class TestMaker {
public:
    TestMaker();
    // A maker whose secret key is the base64 text of a kmkiado key file.
    explicit TestMaker(const QByteArray& secretKeyText);
    QString PublicKeyText() const { return QString::fromLatin1(publicKey_.toBase64()); }
    const QByteArray& PublicKey() const { return publicKey_; }
    // Writes path + ".sig" for the file as it is now; fileName defaults to the file's own name.
    void Sign(const QString& path, const QString& role, const QString& version,
              const QString& fileName = QString()) const;
    // The signed record of the descriptor bytes, naming the files (role -> path) as they are
    // now; an invalid expiry never expires.
    QByteArray DescriptorRecordText(const QByteArray& descriptor, qint64 release,
                                    const QMap<QString, QString>& files = {},
                                    const QDateTime& expires = {},
                                    const QList<QByteArray>& makerKeys = {}) const;

private:
    QByteArray publicKey_;
    QByteArray secretKey_;
};

// The file's lines as the agent writes them (Windows-1250, CR LF).
QStringList ReadCp1250Lines(const QString& path);
// Everything below a folder, hidden entries included: relative path -> "folder MODE" or
// "file MODE SHA-256" (modes in octal), for byte-for-byte and mode-for-mode comparisons.
QMap<QString, QString> TreeOf(const QString& folder);
// Runs this test binary again as the ordinary account "nobody" with only the named test;
// true when it passed. For cases where root would pass where a user fails.
bool RunAsOrdinaryAccount(const QString& testName);

} // namespace km::test
