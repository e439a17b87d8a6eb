#pragma once

#include "platform/launcher.h"
#include "support/fake_clock.h"
#include "support/fake_view.h"
#include "support/recording_channel.h"
#include "support/release_maker.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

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

// An exe folder whose KMkiado.pub trusts a fresh maker, and a web folder for the maker's files
// served on 127.0.0.1.
struct MakerSite {
    MakerSite();

    TempDir exeDir;
    TempDir webDir;
    QString exe = Folder(exeDir);
    QString web = Folder(webDir);
    TestWebServer server{web};
    TestMaker maker;
};

class RecordingLauncher final : public Launcher {
public:
    void Start(const QString& executable, const QStringList& arguments) override;
    QList<std::pair<QString, QStringList>> starts;
    bool fail = false;
};

// The file's lines as the agent writes them (Windows-1250, CR LF).
QStringList ReadCp1250Lines(const QString& path);
// Everything below a folder, hidden entries included but the updater's own hidden folder:
// relative path -> "folder MODE", "file MODE SHA-256" (modes in octal) or "link TARGET",
// for byte-for-byte and mode-for-mode comparisons.
QMap<QString, QString> TreeOf(const QString& folder);
// The names in a folder, hidden ones included.
QStringList EntriesOf(const QString& folder);
// Runs a tool in the folder to its end, its errors shown; true when it ended with exit code 0.
bool RunTool(const QString& program, const QStringList& arguments, const QString& folder = {});
// Runs this test binary again as the ordinary account "nobody" with only the named test;
// true when it passed. For cases where root would pass where a user fails.
bool RunAsOrdinaryAccount(const QString& testName);

} // namespace km::test
