#include "agent_program.h"
#include "agent_test_support.h"
#include "shared/protocol.h"
#include "shared/text_file.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace km::test {
namespace {

// The maker's way, as the README tells it: keys, a release folder served by a static web
// server, and the agent started by hand fetching and checking everything in it.
class MakerFlowTest : public ::testing::Test {
protected:
    // keys_ and release_ are declared after the TempDirs they are built from, so those folders
    // exist when these initialisers run; the kiadas/ subfolder is not created here, and the test
    // makes it with mkpath before serving it.
    MakerFlowTest() : keys_(Folder(keysDir_)), release_(Folder(releaseDir_) + "kiadas/") {}

    // Needs the server's address, so it runs after the server is up; the two messages become the
    // last two lines of the published descriptor, which the test compares line by line.
    void Publish(const QString& baseUrl) {
        ASSERT_EQ(Kmkiado({"keygen", keys_}).exitCode, 0);
        ReleaseBuilds builds =
            WriteBuilds(Folder(workDir_), "2.1.0",
                        {{"Kormalva", "new program"}, {"Verzio.txt", "Kormalva Verzio=2.1.0\r\n"}},
                        "new agent", "new watcher");
        // Set after WriteBuilds; these give the descriptor's Letolto and Figyelo versions and the
        // Archiv folder names LE1.1.0 and FI1.2.0 checked below.
        builds.agentVersion = "1.1.0";
        builds.watcherVersion = "1.2.0";
        const ToolRun run =
            Kmkiado(ReleaseArguments(keys_ + "KMkiado.key", release_, baseUrl, builds)
                    << "--message"
                    << "Üdvözlet a kiadótól"
                    << "--product-message"
                    << "Új KorMalva érhető el");
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    }

    // Only the public key is copied in, so every signature the agent checks must match the key
    // pair Publish generated; the ini points the update address at the server and the download
    // place at Archiv/ under the exe folder.
    void PrepareExeFolder(const QString& baseUrl) {
        QFile::copy(keys_ + "KMkiado.pub", exe_ + "KMkiado.pub");
        WriteTextLines(exe_ + "KMfigyelo.ini",
                       {"[KMFIGYELO]", "FrissitoCim=" + baseUrl, "KormalvaKonyvtar=nincs",
                        "KormalvaElozoVerzioMentese=nincs", "LeoltesekHelye=" + exe_ + "Archiv/",
                        "[PROXY]", "ProxyKell=nincs"});
    }

    TempDir keysDir_;
    TempDir releaseDir_;
    TempDir workDir_;
    TempDir exeDir_;
    QString keys_;
    QString release_;
    QString exe_ = Folder(exeDir_);
};

TEST_F(MakerFlowTest, ReleaseIsFetchedAndCheckedByTheRealAgent) {
    QDir().mkpath(release_);
    TestWebServer server(release_);
    const QString baseUrl = server.BaseUrl();
    Publish(baseUrl);
    // The product's address is the base URL plus a zip name built from version 2.1.0, while the
    // agent and watcher addresses are their bare file names.
    EXPECT_EQ(
        ReadTextLines(release_ + "Verzio.txt"),
        QStringList({"Kormalva Verzio=2.1.0", "kormalva Cim=" + baseUrl + "Kormalva-2.1.0.zip",
                     "Figyelo Verzio=1.2.0", "Figyelo Cim=" + baseUrl + "KMfigyelo",
                     "Letolto Verzio=1.1.0", "Letolto Cim=" + baseUrl + "KMletolto",
                     "Szöveges Üzenet=Üdvözlet a kiadótól",
                     "Kormalva Üzenet=Új KorMalva érhető el"}));
    PrepareExeFolder(baseUrl);

    StandInWatcher watcher;
    AgentProgram agent(exe_);
    // Started by hand, the agent checks at once, and the accepted descriptor is cached byte for
    // byte as served.
    agent.Start({"Kézzel"});
    EXPECT_EQ(watcher.NextStatus(), ST_DESCRIPTOR_OK);
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), ReadBytes(release_ + "Verzio.txt"));

    // Each command is answered by one status, awaited before the next command is sent.
    watcher.Send(CMD_FETCH_AGENT);
    EXPECT_EQ(watcher.NextStatus(), ST_AGENT_FETCHED);
    watcher.Send(CMD_FETCH_WATCHER);
    EXPECT_EQ(watcher.NextStatus(), ST_WATCHER_FETCHED);
    watcher.Send(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(watcher.NextStatus(), ST_PRODUCT_DOWNLOADED);
    EXPECT_EQ(ReadBytes(exe_ + "Archiv/LE1.1.0/KMletolto"), "new agent");
    EXPECT_TRUE(QFileInfo(exe_ + "Archiv/LE1.1.0/KMletolto").isExecutable());
    EXPECT_EQ(ReadBytes(exe_ + "Archiv/FI1.2.0/KMfigyelo"), "new watcher");
    EXPECT_EQ(ReadBytes(exe_ + "Archiv/KM2.1.0/Kormalva-2.1.0.zip"),
              ReadBytes(release_ + "Kormalva-2.1.0.zip"));

    // A file changed on the server after the release is refused, and the checked one stays.
    WriteBytes(release_ + "KMletolto", "evil agent");
    watcher.Send(CMD_FETCH_AGENT);
    EXPECT_EQ(watcher.NextStatus(), ST_AGENT_FETCH_FAILED);
    EXPECT_EQ(ReadBytes(exe_ + "Archiv/LE1.1.0/KMletolto"), "new agent");
    // Only the earlier file remains, so the refused download left no partial or temporary file
    // beside it.
    EXPECT_EQ(FilesBelow(exe_ + "Archiv/LE1.1.0"), QStringList{"KMletolto"});

    watcher.Send(CMD_CLOSE);
    EXPECT_TRUE(agent.EndedCleanly());
    const QStringList log = agent.LogMessages();
    EXPECT_EQ(log.first(), "Letöltő indul");
    // The log ends with the exit message, a line of 26 asterisks and an empty string.
    EXPECT_EQ(log.mid(log.size() - 3), QStringList({"Letöltő kilép", QString(26, u'*'), ""}));
}

// The update address leads to a path the server answers with 404, so the check fails, the cached
// Verzio.txt stays as written, and the hidden agent closes on CMD_CLOSE_IF_HIDDEN.
TEST(KMletoltoProcessTest, AutomaticCheckReportsAFailureAndTheHiddenAgentCloses) {
    TempDir exeDir;
    TempDir webDir;
    const QString exe = Folder(exeDir);
    TestWebServer server(Folder(webDir));
    WriteTextLines(exe + "Verzio.txt", {"Kormalva Verzio=1.0.0"});
    WriteTextLines(exe + "KMfigyelo.ini",
                   {"[KMFIGYELO]", "FrissitoCim=" + server.BaseUrl() + "status/404/"});
    StandInWatcher watcher;
    AgentProgram agent(exe);
    agent.Start({"Automata"});
    EXPECT_EQ(watcher.NextStatus(), ST_DESCRIPTOR_FAILED);
    watcher.Send(CMD_CLOSE_IF_HIDDEN);
    EXPECT_TRUE(agent.EndedCleanly());
    EXPECT_TRUE(agent.LogMessages().contains(
        "Hiba a Verzio.txt letöltése közben: HTTP/1.0 404 Nem található"));
    EXPECT_EQ(ReadTextLines(exe + "Verzio.txt"), QStringList{"Kormalva Verzio=1.0.0"});
}

// The second process exits with 0 while the first keeps its window; the first, started with
// rejtve2, logs one start and never begins a version check.
TEST(KMletoltoProcessTest, SecondStartLeavesTheFirstAgentAlone) {
    TempDir exeDir;
    const QString exe = Folder(exeDir);
    WriteTextLines(exe + "KMfigyelo.ini", {"[KMFIGYELO]"});
    AgentProgram first(exe);
    first.Start({"rejtve2"});
    QProcess second;
    second.start(exe + "KMletolto", {"Kézzel"});
    ASSERT_TRUE(second.waitForFinished(kProgramWaitMs));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(SystemChannel().WindowExists(kAgentCaption));
    StandInWatcher watcher;
    watcher.Send(CMD_CLOSE);
    EXPECT_TRUE(first.EndedCleanly());
    EXPECT_EQ(first.LogMessages().filter("Letöltő indul").size(), 1);
    EXPECT_FALSE(first.LogMessages().contains("Verzió ellenörzés indul"));
}

// Three parts are broken on purpose: the zip is changed after signing, the agent has no signature,
// and the watcher's version holds a parent-folder step.
TEST(KMletoltoProcessTest, FaultyReleaseIsRefusedCommandByCommand) {
    MakerSite site;
    WriteBytes(site.web + "Kormalva-2.0.0.zip", "zip bytes");
    site.maker.Sign(site.web + "Kormalva-2.0.0.zip", "product", "2.0.0");
    WriteBytes(site.web + "Kormalva-2.0.0.zip", "zip bytez");
    WriteBytes(site.web + "KMletolto", "agent without signature");
    const QByteArray descriptor =
        ("Kormalva Verzio=2.0.0\nkormalva Cim=" + site.server.BaseUrl() +
         "Kormalva-2.0.0.zip\nLetolto Verzio=1.1.0\nLetolto Cim=" + site.server.BaseUrl() +
         "KMletolto\nFigyelo Verzio=../1.2.0\nFigyelo Cim=" + site.server.BaseUrl() + "KMfigyelo\n")
            .toUtf8();
    WriteBytes(site.web + "Verzio.txt", descriptor);
    WriteBytes(site.web + "Verzio.txt.sig", site.maker.DescriptorRecordText(descriptor, 1));
    WriteTextLines(site.exe + "KMfigyelo.ini",
                   {"[KMFIGYELO]", "FrissitoCim=" + site.server.BaseUrl() + "redirect/",
                    "KormalvaElozoVerzioMentese=nincs"});
    StandInWatcher watcher;
    AgentProgram agent(site.exe);
    agent.Start({"Kézzel"});
    // The descriptor is reached only through the redirect/ path, so the first check fails.
    EXPECT_EQ(watcher.NextStatus(), ST_DESCRIPTOR_FAILED) << "a redirect is not followed";

    // The ini is rewritten before this agent closes, and the next agent reads the direct address
    // when it starts.
    WriteTextLines(site.exe + "KMfigyelo.ini",
                   {"[KMFIGYELO]", "FrissitoCim=" + site.server.BaseUrl(),
                    "KormalvaElozoVerzioMentese=nincs"});
    watcher.Send(CMD_CLOSE);
    EXPECT_TRUE(agent.EndedCleanly());
    AgentProgram again(site.exe);
    again.Start({"Automata"});
    EXPECT_EQ(watcher.NextStatus(), ST_DESCRIPTOR_OK);
    watcher.Send(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(watcher.NextStatus(), ST_INSTALL_FAILED);
    watcher.Send(CMD_FETCH_AGENT);
    EXPECT_EQ(watcher.NextStatus(), ST_AGENT_FETCH_FAILED);
    watcher.Send(CMD_FETCH_WATCHER);
    EXPECT_EQ(watcher.NextStatus(), ST_WATCHER_FETCH_FAILED);
    watcher.Send(CMD_CLOSE);
    EXPECT_TRUE(again.EndedCleanly());
    // The product and agent folders were made but stay empty after their refusals, and no folder
    // appears for the watcher's version.
    EXPECT_EQ(QDir(site.exe + "Archiv").entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              QStringList({"ElozoMentes", "KM2.0.0", "LE1.1.0"}));
    EXPECT_TRUE(QDir(site.exe + "Archiv/KM2.0.0").isEmpty());
    EXPECT_TRUE(QDir(site.exe + "Archiv/LE1.1.0").isEmpty());
}

} // namespace
} // namespace km::test
