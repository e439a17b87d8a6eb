#include "agent_fixture.h"
#include "agent_program.h"
#include "shared/protocol.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <optional>

namespace km::test {
namespace {

// Each byte is the top eight bits of a linear congruential step, so a seed always yields the same
// bytes and different seeds give different files of equal size.
QByteArray RandomBytes(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = char(seed >> 24);
    }
    return bytes;
}

// Output channels are merged so that a nonzero exit prints everything the tool wrote.
void RunTool(const QStringList& arguments) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(BinFile("kmkiado"), arguments);
    ASSERT_TRUE(tool.waitForFinished(kProgramWaitMs));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAll().toStdString();
}

constexpr qint64 kMiB = 1024 * 1024;

// A release made by kmkiado and served by nginx, and the real KMletolto in an exe folder whose
// settings name that server. The agent's executable in the release is 16 MiB; nginx sends a
// first transfer at full speed up to the point where the test stops it, then slowly, and a
// continued one at full speed.
class TransferProcessTest : public ::testing::Test {
protected:
    // 16 × 1,048,576 = 16,777,216 bytes; shares of the transfer are taken of this.
    static constexpr qint64 kAgentSize = 16 * kMiB;

    // Generates the key pair under work_ before any release is signed with it.
    TransferProcessTest()
        : work_(Folder(workDir_)), web_(Folder(webDir_)), exe_(Folder(exeDir_)),
          release_(web_ + "kormalva/") {
        RunTool({"keygen", work_ + "keys"});
    }

    // The stop point is a share of the agent's size, e.g. 0.5 gives 8,388,608 bytes; with ranges
    // false the server answers a Range request with the whole file.
    void StartServer(double stopShare, bool ranges = true) {
        server_.emplace(web_, Folder(serverDir_),
                        TestNginx::Options{"256k", qint64(stopShare * kAgentSize), ranges});
        base_ = server_->BaseUrl() + "kormalva/";
    }

    // Publishes a release whose agent executable holds these bytes.
    void Release(const QByteArray& agentBytes) {
        // The build folder holds the product zip and the agent and watcher executables that
        // kmkiado signs into the release.
        QDir().mkpath(work_ + "build");
        MakeZip(work_ + "build/Kormalva-2.1.0.zip", {{"Kormalva", "new program"}});
        WriteBytes(work_ + "build/KMletolto", agentBytes);
        WriteBytes(work_ + "build/KMfigyelo", "new watcher");
        RunTool({"release",
                 "--key",
                 work_ + "keys/KMkiado.key",
                 "--out",
                 release_,
                 "--base-url",
                 base_,
                 "--product-version",
                 "2.1.0",
                 "--product",
                 work_ + "build/Kormalva-2.1.0.zip",
                 "--agent-version",
                 "1.1.0",
                 "--agent",
                 work_ + "build/KMletolto",
                 "--watcher-version",
                 "1.2.0",
                 "--watcher",
                 work_ + "build/KMfigyelo",
                 "--expires-days",
                 "14"});
        // The agent verifies the release with the public key beside it, and the settings point
        // FrissitoCim at the server's release folder.
        QFile::copy(work_ + "keys/KMkiado.pub", exe_ + "KMkiado.pub");
        WriteTextLines(exe_ + "KMfigyelo.ini",
                       {"[KMFIGYELO]", "FrissitoCim=" + base_, "KormalvaKonyvtar=nincs",
                        "KormalvaElozoVerzioMentese=nincs", "[PROXY]", "ProxyKell=nincs"});
    }

    // Starts the agent, whose automatic check must accept the release.
    void StartAgent() {
        agent_.reset();
        // The agent's automatic check on start must accept the descriptor before any test sends a
        // fetch.
        agent_.emplace(exe_);
        agent_->Start({"Automata"});
        ASSERT_EQ(watcher_.NextStatus(), ST_DESCRIPTOR_OK);
    }

    // The version folder is named after the agent version 1.1.0 given to kmkiado.
    QString Target() const { return exe_ + "Archiv/LE1.1.0/KMletolto"; }

    // The bytes a stopped fetch left under the hidden name, 0 when none.
    qint64 PartialSize() const {
        // Partial files carry a hidden name with a suffix; the ".jel" file beside one is skipped,
        // so the size is that of the data file only.
        const QDir folder(exe_ + "Archiv/LE1.1.0");
        for (const QFileInfo& entry :
             folder.entryInfoList({".KMletolto.letoltes-*"}, QDir::Files | QDir::Hidden)) {
            if (!entry.fileName().endsWith(".jel")) {
                return entry.size();
            }
        }
        return 0;
    }

    // Asks for the agent's executable and stops the agent once the partial file holds share of
    // it: killed, or closed by a command; returns the bytes left.
    qint64 StopFetchAt(double share, bool kill) {
        watcher_.Send(CMD_FETCH_AGENT);
        // Bytes keep arriving between this check and the stop, so the size returned can exceed the
        // share.
        EXPECT_TRUE(PumpUntil([&] { return PartialSize() >= qint64(share * kAgentSize); }))
            << "the fetch never reached " << share;
        if (kill) {
            agent_->KillHard();
        } else {
            watcher_.Send(CMD_CLOSE);
            // A close in mid-transfer must report the fetch as failed and still let the agent end
            // cleanly.
            EXPECT_EQ(watcher_.NextStatus(), ST_AGENT_FETCH_FAILED);
            EXPECT_TRUE(agent_->EndedCleanly());
        }
        return PartialSize();
    }

    // The server's answers to requests of the agent's executable, oldest first.
    QList<TestNginx::Request> AgentRequests() const {
        QList<TestNginx::Request> requests;
        for (const TestNginx::Request& request : server_->Requests()) {
            // Only the executable's requests are kept, not the descriptor and signature checks.
            if (request.uri.endsWith("/KMletolto")) {
                requests.append(request);
            }
        }
        return requests;
    }

    QStringList EntriesOfTheVersionFolder() const {
        return QDir(exe_ + "Archiv/LE1.1.0").entryList(QDir::Files | QDir::Hidden);
    }

    TempDir workDir_;
    TempDir webDir_;
    TempDir serverDir_;
    TempDir exeDir_;
    QString work_;
    QString web_;
    QString exe_;
    QString release_;
    QString base_;
    std::optional<TestNginx> server_;
    StandInWatcher watcher_;
    std::optional<AgentProgram> agent_;
    // Seed 7 fixes the bytes the signed release carries in every test.
    QByteArray agentBytes_ = RandomBytes(kAgentSize, 7);
};

struct CutCase {
    const char* name;
    double share;
    bool kill;
};

class CutTransferTest : public TransferProcessTest,
                        public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTransferTest, ContinuesWhereItStoppedAndTheWholeFileIsVerified) {
    StartServer(GetParam().share);
    Release(agentBytes_);
    StartAgent();
    const qint64 held = StopFetchAt(GetParam().share, GetParam().kill);
    // The stop came after the share and before the end, so a real remainder is left to fetch.
    ASSERT_GE(held, qint64(GetParam().share * kAgentSize));
    ASSERT_LT(held, kAgentSize);

    StartAgent();
    watcher_.Send(CMD_FETCH_AGENT);
    ASSERT_EQ(watcher_.NextStatus(), ST_AGENT_FETCHED);
    EXPECT_EQ(ReadBytes(Target()), agentBytes_);
    EXPECT_TRUE(QFileInfo(Target()).isExecutable());
    // After success, neither the partial file nor its ".jel" companion may remain.
    EXPECT_EQ(EntriesOfTheVersionFolder(), QStringList{"KMletolto"});

    const TestNginx::Request last = AgentRequests().last();
    // 206 with an If-Range header shows that the second fetch continued under the stored validator
    // rather than starting over.
    EXPECT_EQ(last.status, 206);
    EXPECT_FALSE(last.ifRange.isEmpty());
    // E.g. with 8,388,608 bytes held, at most 8,388,608 + 1,048,576 = 9,437,184 bytes may be sent
    // again.
    EXPECT_LE(last.bodyBytes, kAgentSize - held + kMiB)
        << "fetched again beyond the missing part and 1 MiB";
    const QStringList log = agent_->LogMessages();
    EXPECT_FALSE(log.filter(QRegularExpression("^letöltés folytatódik - KMletolto \\(\\d+ bájt "
                                               "már megvan\\)$"))
                     .isEmpty())
        << log.join('\n').toStdString();
}

// The case name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, CutTransferTest,
                         ::testing::Values(CutCase{"HalfWayAgentKilled", 0.5, true},
                                           CutCase{"NinetyPercentAgentClosed", 0.9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferProcessTest, AServerWithoutRangesSendsTheWholeFileAgain) {
    StartServer(0.5, false);
    Release(agentBytes_);
    StartAgent();
    ASSERT_GT(StopFetchAt(0.5, true), 0);

    StartAgent();
    watcher_.Send(CMD_FETCH_AGENT);
    ASSERT_EQ(watcher_.NextStatus(), ST_AGENT_FETCHED);
    EXPECT_EQ(ReadBytes(Target()), agentBytes_);
    const TestNginx::Request last = AgentRequests().last();
    // The agent still asked for a range; the server sent all 16,777,216 bytes with 200, and the
    // agent must accept that as a fresh whole file.
    EXPECT_FALSE(last.range.isEmpty());
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.bodyBytes, kAgentSize);
}

TEST_F(TransferProcessTest, AFileReplacedOnTheServerStartsOverAndNeverPassesMixed) {
    StartServer(0.5);
    Release(agentBytes_);
    StartAgent();
    ASSERT_GT(StopFetchAt(0.5, true), 0);

    // Other bytes under the same name, unsigned: the validator changes with them.
    const QByteArray signedBytes = ReadBytes(release_ + "KMletolto");
    // nginx builds its ETag from modification time and length; the length is unchanged, so the
    // time is moved 5 s ahead to change the validator.
    WriteBytes(release_ + "KMletolto", RandomBytes(kAgentSize, 8));
    QFile(release_ + "KMletolto")
        .setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
    StartAgent();
    watcher_.Send(CMD_FETCH_AGENT);
    EXPECT_EQ(watcher_.NextStatus(), ST_AGENT_FETCH_FAILED);
    // A 200 instead of 206 means If-Range did not match, so the agent got the new bytes from the
    // start, and they fail the signature.
    EXPECT_EQ(AgentRequests().last().status, 200) << "the server's If-Range failed";
    EXPECT_TRUE(EntriesOfTheVersionFolder().isEmpty()) << "nothing of either file is kept";

    // The maker's file back: the next try starts from nothing and passes.
    WriteBytes(release_ + "KMletolto", signedBytes);
    // The server stops slowing transfers so the restart finishes at full speed.
    server_->EndSlowTransfers();
    watcher_.Send(CMD_FETCH_AGENT);
    ASSERT_EQ(watcher_.NextStatus(), ST_AGENT_FETCHED);
    EXPECT_EQ(ReadBytes(Target()), agentBytes_);
    // No Range header: the failed try left nothing to continue from.
    EXPECT_TRUE(AgentRequests().last().range.isEmpty());
}

TEST_F(TransferProcessTest, AnUnchangedReleaseIsCheckedWithHeadersOnly) {
    // A share of 1 puts the stop point at the file's end.
    StartServer(1);
    Release(agentBytes_);
    StartAgent();
    // Requests made by the first start are counted so only the second start's ones are examined.
    const qsizetype first = server_->Requests().size();
    StartAgent();
    const QList<TestNginx::Request> second = server_->Requests().mid(first);
    // The signature and the descriptor, each answered 304 with no body because the agent sent
    // If-None-Match.
    ASSERT_EQ(second.size(), 2);
    for (const TestNginx::Request& request : second) {
        EXPECT_EQ(request.status, 304) << request.uri.toStdString();
        EXPECT_EQ(request.bodyBytes, 0);
        EXPECT_FALSE(request.ifNoneMatch.isEmpty());
    }
    const QStringList log = agent_->LogMessages();
    // The six log lines after the last check start show the signature fetched before the
    // descriptor.
    EXPECT_EQ(log.mid(log.lastIndexOf("Verzió ellenörzés indul")).mid(0, 6),
              QStringList({"Verzió ellenörzés indul", "letöltés indul - Verzio.txt.sig",
                           "letöltés vége - Verzio.txt.sig", "letöltés indul - Verzio.txt",
                           "letöltés vége - Verzio.txt", "Verzió ellenörzés vége"}));
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), ReadBytes(release_ + "Verzio.txt"));
}

// A check answered with 304 by nginx, in the agent with a held clock: the cached descriptor
// counts as current, and its signed expiry still holds.
class NotModifiedCheckTest : public AgentFixture {
protected:
    // The signed expiry is one day after the held clock; the descriptor is cached by the first
    // check.
    NotModifiedCheckTest() : nginx_(web_, Folder(nginxDir_), {}) {
        settings_["FrissitoCim"] = nginx_.BaseUrl();
        const QByteArray descriptor = "Kormalva Verzio=2.0.0\r\n";
        WriteBytes(web_ + "Verzio.txt", descriptor);
        WriteBytes(web_ + "Verzio.txt.sig",
                   maker_.DescriptorRecordText(descriptor, 5, {}, clock_.now.addDays(1)));
    }

    TempDir nginxDir_;
    TestNginx nginx_;
};

TEST_F(NotModifiedCheckTest, KeepsTheCachedDescriptorAndStillEnforcesItsExpiry) {
    StartAgent();
    agent_->CheckVersion();
    const QByteArray cached = ReadBytes(exe_ + "Verzio.txt");

    // One hour later the server answers 304 and the cached file stays as it was.
    clock_.now = clock_.now.addSecs(3600);
    agent_->CheckVersion();
    EXPECT_EQ(nginx_.Requests().last().status, 304);
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), cached);

    // Two more days passes the one-day expiry: the 304 still keeps the cache, but the check
    // reports failure with an expiry message.
    clock_.now = clock_.now.addDays(2);
    agent_->CheckVersion();
    EXPECT_EQ(nginx_.Requests().last().status, 304);
    EXPECT_EQ(channel_.statuses,
              QList<int>({ST_DESCRIPTOR_OK, ST_DESCRIPTOR_OK, ST_DESCRIPTOR_FAILED}));
    EXPECT_TRUE(LastLogLine("Hiba a Verzio.txt letöltése közben: ").contains("lejárt"));
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), cached);
}

// A server that answers a range from whatever file it holds now, If-Range or not: the bytes
// of two files never pass as one, and the next try starts over.
TEST_F(AgentFixture, ARangeOfAReplacedFileIsRefusedAndTheNextTryStartsOver) {
    const QByteArray signedBytes = RandomBytes(200000, 9);
    Publish("KMletolto", signedBytes, "agent", "2.0.0");
    WriteDescriptor(
        {"Letolto Verzio=2.0.0", "Letolto Cim=" + server_.BaseUrl() + "anyrange/KMletolto"});
    // An earlier try left the first half, under the validator this server always sends.
    QDir().mkpath(exe_ + "Archiv/LE2.0.0");
    // The partial name ends with the first 16 hex digits of the signed file's SHA-256, and its
    // ".jel" holds the ETag the anyrange server always sends, so the agent asks to continue and
    // gets the tail of a different file.
    const QString partial = exe_ + "Archiv/LE2.0.0/.KMletolto.letoltes-" +
                            QString::fromLatin1(Sha256Hex(signedBytes).left(16));
    WriteBytes(partial, signedBytes.left(100000));
    WriteBytes(partial + ".jel", "ETag: \"fixed\"\nLast-Modified: \n");
    WriteBytes(web_ + "KMletolto", RandomBytes(200000, 10));

    StartAgent();
    agent_->FetchAgent();
    // The joined halves must fail the checksum rather than pass as the signed file.
    EXPECT_TRUE(LastLogLine("Letöltő letöltése hibát okozott: ").contains("ellenőrzőösszege eltér"))
        << LastLogLine("Letöltő letöltése hibát okozott: ").toStdString();
    // Both the partial file and its ".jel" are removed, so the next try cannot reuse them.
    EXPECT_TRUE(QDir(exe_ + "Archiv/LE2.0.0").entryList(QDir::Files | QDir::Hidden).isEmpty());

    WriteBytes(web_ + "KMletolto", signedBytes);
    agent_->FetchAgent();
    // With the signed bytes back, the second fetch starts over and succeeds.
    EXPECT_EQ(channel_.statuses, QList<int>({ST_AGENT_FETCH_FAILED, ST_AGENT_FETCHED}));
    EXPECT_EQ(ReadBytes(exe_ + "Archiv/LE2.0.0/KMletolto"), signedBytes);
}

} // namespace
} // namespace km::test
