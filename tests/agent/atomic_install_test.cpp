/*
 * Tests that installing a product archive either completes or restores the old version byte for
 * byte, and that faulty transfers leave no file behind and never replace an executable that was
 * already checked. TwoVersionsTest installs a 1.0.0 tree and serves a signed 2.0.0 archive. The
 * tests drive the agent through WMAgentCommand and Button2Click, then judge the result from three
 * things: the statuses in channel_, the log lines, and the tree on disk. TransferFaultTest first
 * fetches the agent successfully, then offers both files again under a URL prefix. A last test
 * checks that the HTTP client ends trickling transfers by its TransferLimits.
 */
#include "agent/curl_http_client.h"
#include "agent_fixture.h"
#include "shared/protocol.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

// A fault that stops the new version half way through taking its place.
struct HalfWayFault {
    // Also serves as the test-name suffix, through the lambda given to INSTANTIATE_TEST_SUITE_P.
    const char* name;
    // Applied to the installed product folder before the install.
    const char* path;
    // Set on path with chmod before the install starts, and reset to 0755 afterwards so the
    // fixture can clean up.
    mode_t mode;
    // Root replaces such a file all the same: the case is run as an ordinary account.
    bool needsOrdinaryAccount;
};

// Version 1.0.0 installed; version 2.0.0 replaces files, adds files and folders and leaves
// files of the old version alone.
class TwoVersionsTest : public AgentFixture {
public:
    // Every old file holds "old <name>", so any file the install replaced reads "new <name>"
    // instead. a2.dat gets mode 0600.
    TwoVersionsTest() {
        WriteBytes(product_ + "Kormalva", "old program");
        ::chmod(QFile::encodeName(product_ + "Kormalva").constData(), 0755);
        WriteBytes(product_ + "Verzio.txt", "Kormalva Verzio=_1.0.0\r\n");
        for (const char* name :
             {"a1.dat", "a2.dat", "a3.dat", "a4.dat", "m/regi.dat", "z1.dat", "z2.dat"}) {
            WriteBytes(product_ + name, QByteArray("old ") + name);
        }
        ::chmod(QFile::encodeName(product_ + "a2.dat").constData(), 0600);
        // Seven entries replace existing files and m/uj.dat, n/uj/mely.dat and z3.dat are added,
        // the last two bringing new folders. z2.dat and Verzio.txt are absent from the archive and
        // must be left as they were.
        QMap<QString, QByteArray> entries;
        for (const char* name : {"Kormalva", "a1.dat", "a2.dat", "a3.dat", "a4.dat", "m/regi.dat",
                                 "m/uj.dat", "n/uj/mely.dat", "z1.dat", "z3.dat"}) {
            entries.insert(name, QByteArray("new ") + name);
        }
        MakeZip(web_ + "Kormalva-2.0.0.zip", entries);
        maker_.Sign(web_ + "Kormalva-2.0.0.zip", "product", "2.0.0");
        // The descriptor offers 2.0.0 at the test server's URL for the archive signed just above.
        WriteDescriptor(
            {"Kormalva Verzio=2.0.0", "kormalva Cim=" + server_.BaseUrl() + "Kormalva-2.0.0.zip"});
    }
};

// The same two-version tree, run once for each HalfWayFault value.
class UnpackErrorTest : public TwoVersionsTest,
                        public ::testing::WithParamInterface<HalfWayFault> {};

// Commands refused while the backup and the unpack run (they pump the window's messages) end
// only themselves: the archive being worked on stays open and the install finishes.
TEST_F(TwoVersionsTest, CommandsRefusedDuringBackupAndUnpackLeaveTheInstallAlone) {
    StartAgent("rejtve2");
    int refused = 0;
    // Runs each time the agent pumps messages. Once the backup message is in the memo, every pump
    // posts a fetch command, so several are refused while the backup and the unpack are both
    // running.
    view_.onProcessEvents = [&] {
        if (view_.memo.contains("Előző KorMalva verzió mentése.")) {
            agent_->WMAgentCommand(CMD_FETCH_AGENT);
            ++refused;
        }
    };
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    agent_->Button2Click();
    ASSERT_GT(refused, 0);
    // One ST_AGENT_FETCH_FAILED for each refused command, plus the single ST_INSTALLED at the end.
    // A refusal that cut the install short would change this count or the last status.
    EXPECT_EQ(channel_.statuses.size(), refused + 1);
    EXPECT_EQ(channel_.statuses.count(ST_AGENT_FETCH_FAILED), refused);
    EXPECT_EQ(channel_.statuses.last(), ST_INSTALLED);
    // The deep new file shows that the unpack ran to the end, and the untouched z2.dat shows that
    // files only the old version had were kept.
    EXPECT_EQ(ReadBytes(product_ + "n/uj/mely.dat"), "new n/uj/mely.dat");
    EXPECT_EQ(ReadBytes(product_ + "z2.dat"), "old z2.dat");
}

TEST_P(UnpackErrorTest, HalfWayRestoresTheOldVersionExactly) {
    const HalfWayFault& fault = GetParam();
    // Under root the fault has no effect, so the case reruns itself as an ordinary account,
    // filtered to "Suite.Test", and only that run's result is checked here.
    if (fault.needsOrdinaryAccount && ::geteuid() == 0) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_TRUE(RunAsOrdinaryAccount(QString::fromLatin1(test->test_suite_name()) + "." +
                                         test->name()));
        return;
    }
    ::chmod(QFile::encodeName(product_ + fault.path).constData(), fault.mode);
    // Taken after the chmod, so the tree that must come back includes the fault's mode.
    const QMap<QString, QString> before = TreeOf(product_);
    int placed = 0;
    // Keeps the highest count reported for the "swap" step. A value above 1 proves the fault
    // struck after some files had already taken their places, so the rollback really had work to
    // undo.
    installStepHook_ = [&](const QString& step, int count) {
        if (step == "swap") {
            placed = std::max(placed, count);
        }
    };
    StartAgent("rejtve2");
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    agent_->Button2Click();
    // Restored before the test's own clean-up needs the write permission back.
    const QMap<QString, QString> after = TreeOf(product_);
    ::chmod(QFile::encodeName(product_ + fault.path).constData(), 0755);

    // Only the failure status is sent: no success, and no second status from the recovery.
    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALL_FAILED});
    EXPECT_GT(placed, 1) << "the fault struck before any file had been replaced";
    EXPECT_EQ(after, before);
    EXPECT_EQ(EntriesOf(drive_), QStringList{"Kormalva"}) << "the journal was left behind";
    const QStringList log = LogMessages();
    // The log order is the in-use message, then the cause line naming the faulty path, then the
    // message saying the old version was restored.
    const qsizetype failed = log.indexOf("Kormalva használatban van");
    ASSERT_GE(failed, 0);
    // The cause: the file and the system's reason.
    EXPECT_TRUE(log.value(failed + 1).startsWith("A hiba oka: ")) << log.join('\n').toStdString();
    EXPECT_TRUE(log.value(failed + 1).contains(product_ + fault.path))
        << log.value(failed + 1).toStdString();
    EXPECT_EQ(log.value(failed + 2),
              "Az előző KorMalva verzió visszaállítva, a Kormalva könyvtár változatlan");
    EXPECT_FALSE(log.contains("Telepítés sikeresen befejeződött"));
    // The backup taken before the swap survives as the only archive, the one for 1.0.0.
    EXPECT_EQ(FilesBelow(exe_ + "Archiv/ElozoMentes"), QStringList{"ElozoMentes_1.0.0.zip"});
}

INSTANTIATE_TEST_SUITE_P(Faults, UnpackErrorTest,
                         ::testing::Values(HalfWayFault{"ReadOnlyFile", "m/regi.dat", 0444, false},
                                           HalfWayFault{"FolderWithoutWritePermission", "m", 0555,
                                                        true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An executable already fetched and checked, then fetched again from a misbehaving server;
// a product archive fetched from one for the first time.
struct TransferFault {
    // Also the test-name suffix.
    const char* name;
    // Prepended by Offer to both URLs in the descriptor. An empty prefix serves the files as they
    // are.
    const char* prefix;
    // Grows the served file past its signed size.
    bool oversize;
    // Text that both failure log lines must contain. An empty string is contained in every line,
    // so those rows only require that the failure was logged.
    const char* logged;
};

// 29 bytes repeated 4000 times, 116000 in all, so the transfer runs long enough to report
// progress.
const QByteArray kAgentBytes = QByteArray("#!/bin/sh\necho checked agent\n").repeated(4000);

class TransferFaultTest : public AgentFixture, public ::testing::WithParamInterface<TransferFault> {
public:
    // Signs the agent as 2.0.0 and a product archive holding one 300000-byte file as 4.0.0. The
    // signatures cover these bytes, so any bytes added later no longer match.
    TransferFaultTest() {
        agentUrl_ = Publish("KMletolto", kAgentBytes, "agent", "2.0.0");
        MakeZip(web_ + "Kormalva-4.0.0.zip", {{"Kormalva", QByteArray(300000, 'p')}});
        maker_.Sign(web_ + "Kormalva-4.0.0.zip", "product", "4.0.0");
    }
    // Rewrites the descriptor to offer agent 2.0.0 and product 4.0.0, both under the server's base
    // URL followed by prefix.
    void Offer(const QString& prefix) {
        WriteDescriptor({"Letolto Verzio=2.0.0",
                         "Letolto Cim=" + server_.BaseUrl() + prefix + "KMletolto",
                         "Kormalva Verzio=4.0.0",
                         "kormalva Cim=" + server_.BaseUrl() + prefix + "Kormalva-4.0.0.zip"});
    }
    QString agentUrl_;
};

TEST_P(TransferFaultTest, LeavesNoFileAndNeverReplacesACheckedOne) {
    const TransferFault& fault = GetParam();
    // A first clean fetch produces the checked folder LE2.0.0. Its tree is saved so the later
    // failed fetch can be compared against it.
    Offer(QString());
    StartAgent();
    agent_->FetchAgent();
    ASSERT_EQ(channel_.statuses, QList<int>{ST_AGENT_FETCHED});
    const QString agentFolder = exe_ + "Archiv/LE2.0.0/";
    const QMap<QString, QString> checked = TreeOf(agentFolder);

    // Appends 8 << 20 bytes (8 MiB) to each served file after signing.
    if (fault.oversize) {
        for (const char* name : {"KMletolto", "Kormalva-4.0.0.zip"}) {
            WriteBytes(web_ + name, ReadBytes(web_ + name) + QByteArray(8 << 20, 'x'));
        }
    }
    Offer(QString::fromLatin1(fault.prefix));
    qint64 mostReceived = 0;
    // Records the highest progress position seen during each transfer.
    view_.onProcessEvents = [&] { mostReceived = std::max(mostReceived, view_.progressPosition); };
    agent_->FetchAgent();
    const qint64 mostOfTheAgent = mostReceived;
    mostReceived = 0;
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    const qint64 mostOfTheArchive = mostReceived;

    // The first fetch succeeds, then both faulty transfers fail.
    EXPECT_EQ(channel_.statuses,
              QList<int>({ST_AGENT_FETCHED, ST_AGENT_FETCH_FAILED, ST_INSTALL_FAILED}));
    EXPECT_EQ(TreeOf(agentFolder), checked) << "the checked executable was touched";
    EXPECT_EQ(ReadBytes(agentFolder + "KMletolto"), kAgentBytes);
    // The product's download folder is left with no entries at all, not even a partial file.
    EXPECT_EQ(EntriesOf(exe_ + "Archiv/KM4.0.0"), QStringList());
    EXPECT_TRUE(LastLogLine("Letöltő letöltése hibát okozott: ").contains(fault.logged))
        << LastLogLine("Letöltő letöltése hibát okozott: ").toStdString();
    EXPECT_TRUE(LastLogLine("Hiba az új verzió letöltése közben: ").contains(fault.logged));
    if (fault.oversize) {
        // The signed sizes; the servers offered 8 MiB more.
        EXPECT_LE(mostOfTheAgent, kAgentBytes.size());
        // The served file is now the signed size plus 8 MiB, so subtracting 8 MiB gives the signed
        // size. Progress beyond that would show the client read past it.
        EXPECT_LE(mostOfTheArchive, QFileInfo(web_ + "Kormalva-4.0.0.zip").size() - (8 << 20));
    }
}

// LargerThanSigned uses no prefix: it relies only on the oversized files.
INSTANTIATE_TEST_SUITE_P(
    Faults, TransferFaultTest,
    ::testing::Values(TransferFault{"LyingContentLength", "lie/", false, ""},
                      TransferFault{"NotFound", "status/404/", false, "HTTP/1.0 404 Nem található"},
                      TransferFault{"ConnectionReset", "reset/", false, ""},
                      TransferFault{"GzipEncoded", "gzip/", false, "(Content-Encoding)"},
                      TransferFault{"LargerThanSigned", "", true, "módosult"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's descriptor offers 9.9.9 with a matching signature record, but FrissitoCim sends the
// request through the "gzip/" route. The check must fail with the Content-Encoding reason, and the
// cached 1.0.0 descriptor must stay byte for byte.
TEST_F(TransferFaultTest, EncodedDescriptorIsRefusedAndTheCachedOneKept) {
    WriteBytes(web_ + "Verzio.txt", "Kormalva Verzio=9.9.9\r\n");
    WriteBytes(web_ + "Verzio.txt.sig",
               maker_.DescriptorRecordText(ReadBytes(web_ + "Verzio.txt"), 2));
    settings_["FrissitoCim"] = server_.BaseUrl() + "gzip/";
    WriteDescriptor({"Kormalva Verzio=1.0.0"});
    const QByteArray cached = ReadBytes(exe_ + "Verzio.txt");
    StartAgent();
    agent_->CheckVersion();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_DESCRIPTOR_FAILED});
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), cached);
    EXPECT_TRUE(LastLogLine("Hiba a Verzio.txt letöltése közben: ").contains("(Content-Encoding)"));
}

// Transfers that make no real progress end with an error; how long a transfer may take grows
// with what it may carry.
TEST(TransferLimitsTest, TricklingTransfersEndByTheirLimits) {
    // limits configures the client for one row, sinkLimit caps what the MemorySink accepts, and
    // passes says whether the Get must end without an HttpError.
    struct Row {
        const char* name;
        TransferLimits limits;
        qint64 sinkLimit;
        bool passes;
    };
    // The server sends ten bytes over about two seconds.
    const std::vector<Row> rows = {
        {"below the lowest rate over the window", {5000, 1024, 1, 3600, 1}, 1 << 20, false},
        {"past the overall limit for ten bytes", {5000, 1, 3600, 0, 10}, 10, false},
        {"within the overall limit for a hundred", {5000, 1, 3600, 0, 10}, 100, true},
    };
    TempDir webDir;
    const QString web = QString::fromStdString(webDir.folder());
    WriteBytes(web + "lassu.txt", "0123456789");
    TestWebServer server(web);
    // Each row gets its own client and sink against the same trickling file. A row passes exactly
    // when no HttpError is thrown, and then the sink must hold all ten bytes.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        THttpClient client(row.limits);
        MemorySink sink(row.sinkLimit);
        // Progress reports are ignored; only the outcome of Get matters.
        struct : HttpProgress {
            void WorkBegin(qint64) override {}
            void Work(qint64) override {}
            void WorkEnd() override {}
        } progress;
        QString failure;
        try {
            client.Get(server.BaseUrl() + "trickle/lassu.txt", sink, progress);
        } catch (const HttpError& e) {
            failure = e.text();
        }
        EXPECT_EQ(failure.isEmpty(), row.passes) << failure.toStdString();
        if (row.passes) {
            EXPECT_EQ(sink.Bytes(), "0123456789");
        }
    }
}

} // namespace
} // namespace km::test
