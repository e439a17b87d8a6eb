/*
 * Tests how the agent fetches its own executable, the watcher and the product archive from a local
 * web server, and that a file stays on disk only after it matches the maker's signed record.
 * FetchTest publishes three signed files and keeps a descriptor map that each test may change
 * before SaveDescriptor writes it, with its signed record, next to the agent. The order is always:
 * change the published files or descriptor, SaveDescriptor, StartAgent, then the fetch or command.
 * Results are read from the statuses on the recording channel, from the log file and from what
 * lies in the Archiv version folders.
 */
#include "agent/agent_state.h"
#include "agent_fixture.h"
#include "shared/protocol.h"
#include "shared/signature_error.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace km::test {
namespace {

// A 25-byte script repeated 2000 times gives 50000 bytes, and its shebang lets the fetched copy
// run once it is marked executable; the size also makes the one-byte changes in the rejected cases
// below differ from it by exactly one byte.
const QByteArray kAgentBytes = QByteArray("#!/bin/sh\necho new agent\n").repeated(2000);

// A descriptor offering the agent, watcher and product files published on the server.
class FetchTest : public AgentFixture {
public:
    // Each published file is signed for its role and version, and the product archive gets the
    // same treatment through MakeZip and Sign; the product address key is spelled "kormalva Cim",
    // the same key FilesNamedBy in the fixture looks up.
    FetchTest() {
        agentUrl_ = Publish("KMletolto", kAgentBytes, "agent", "2.0.0");
        watcherUrl_ = Publish("KMfigyelo", "watcher bytes", "watcher", "3.0.0");
        MakeZip(web_ + "Kormalva-4.0.0.zip", {{"Kormalva", "product"}});
        maker_.Sign(web_ + "Kormalva-4.0.0.zip", "product", "4.0.0");
        productUrl_ = server_.BaseUrl() + "Kormalva-4.0.0.zip";
        descriptor_ = {{"Kormalva Verzio", "4.0.0"}, {"kormalva Cim", productUrl_},
                       {"Letolto Verzio", "2.0.0"},  {"Letolto Cim", agentUrl_},
                       {"Figyelo Verzio", "3.0.0"},  {"Figyelo Cim", watcherUrl_}};
    }

    // QMap iterates in key order, so the lines are written sorted by key; WriteDescriptor then
    // signs exactly these lines together with the published files their addresses name.
    void SaveDescriptor() {
        QStringList lines;
        for (auto it = descriptor_.begin(); it != descriptor_.end(); ++it) {
            lines.append(it.key() + "=" + it.value());
        }
        WriteDescriptor(lines);
    }

    // The folder name is LE followed by the "Letolto Verzio" value, so 2.0.0 gives
    // Archiv/LE2.0.0/.
    QString AgentTarget() const { return exe_ + "Archiv/LE2.0.0/KMletolto"; }

    QString agentUrl_;
    QString watcherUrl_;
    QString productUrl_;
    QMap<QString, QString> descriptor_;
};

// Both fetches run in one agent, so the two statuses must arrive in call order, and the agent file
// must also carry the executable permission.
TEST_F(FetchTest, CheckedExecutablesLandInTheirVersionFoldersAndCanRun) {
    SaveDescriptor();
    StartAgent();
    agent_->FetchAgent();
    agent_->FetchWatcher();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_AGENT_FETCHED, ST_WATCHER_FETCHED}));
    EXPECT_EQ(ReadBytes(AgentTarget()), kAgentBytes);
    EXPECT_EQ(ReadBytes(exe_ + "Archiv/FI3.0.0/KMfigyelo"), "watcher bytes");
    EXPECT_TRUE(QFileInfo(AgentTarget()).isExecutable());
    EXPECT_TRUE(LogMessages().contains("Könyvtár létrehozva - " + exe_ + "Archiv/LE2.0.0/"));
    EXPECT_TRUE(LogMessages().contains("letöltés indul - KMletolto"));
    // The signature file KMletolto.sig is downloaded as its own transfer and logged under its own
    // name.
    EXPECT_TRUE(LogMessages().contains("letöltés vége - KMletolto.sig"));
}

// A published agent that must not be accepted: what is wrong with it, and a word of the text.
struct RejectedFile {
    // Used as the suffix of the generated test name.
    const char* name;
    // Spoils the good files that the FetchTest constructor published, before the descriptor is
    // saved.
    std::function<void(FetchTest&)> spoil;
    // A fragment, in UTF-8, that the failure log line must contain.
    const char* text;
};

class RejectedAgentTest : public FetchTest, public ::testing::WithParamInterface<RejectedFile> {};

TEST_P(RejectedAgentTest, IsDeletedAndTheFetchFails) {
    // The spoil runs first, so the descriptor record is written after the published files were
    // changed.
    GetParam().spoil(*this);
    SaveDescriptor();
    StartAgent();
    agent_->FetchAgent();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_AGENT_FETCH_FAILED});
    const QString line = LastLogLine("Letöltő letöltése hibát okozott: ");
    EXPECT_TRUE(line.contains(QString::fromUtf8(GetParam().text))) << line.toStdString();
    // A rejected file must not remain at its target path, not even partly written.
    EXPECT_FALSE(QFileInfo::exists(AgentTarget()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedAgentTest,
    ::testing::Values(
        // Stopped at the signed size, before the rest arrives.
        RejectedFile{"Tampered",
                     [](FetchTest& t) { WriteBytes(t.web_ + "KMletolto", kAgentBytes + "x"); },
                     "módosult"},
        RejectedFile{"Truncated",
                     [](FetchTest& t) { WriteBytes(t.web_ + "KMletolto", kAgentBytes.chopped(1)); },
                     "módosult"},
        RejectedFile{"SameSizeOtherBytes",
                     [](FetchTest& t) {
                         // Changing one byte at offset 100 keeps the length at 50000, so only a
                         // check of the contents, not of the size, can catch it.
                         QByteArray bytes = kAgentBytes;
                         bytes[100] = 'X';
                         WriteBytes(t.web_ + "KMletolto", bytes);
                     },
                     "módosult"},
        RejectedFile{"SignedForTheWatcher",
                     [](FetchTest& t) { t.maker_.Sign(t.web_ + "KMletolto", "watcher", "2.0.0"); },
                     "programrészé"},
        RejectedFile{"SignedForAnotherVersion",
                     [](FetchTest& t) { t.maker_.Sign(t.web_ + "KMletolto", "agent", "1.9.0"); },
                     "verzióé"},
        RejectedFile{"SignedUnderAnotherName",
                     [](FetchTest& t) {
                         // Right role and version but signed under the watcher's file name.
                         t.maker_.Sign(t.web_ + "KMletolto", "agent", "2.0.0", "KMfigyelo");
                     },
                     "fájlé"},
        RejectedFile{"MissingSignature",
                     [](FetchTest& t) { QFile::remove(t.web_ + "KMletolto.sig"); },
                     "Az aláírás nem tölthető le: HTTP/1.0 404"},
        RejectedFile{"SignedByAnotherMaker",
                     [](FetchTest& t) {
                         // A fresh maker whose key is not the one in KMkiado.pub next to the
                         // agent.
                         TestMaker other;
                         other.Sign(t.web_ + "KMletolto", "agent", "2.0.0");
                     },
                     "érvénytelen"},
        RejectedFile{"NoMakerKey", [](FetchTest& t) { QFile::remove(t.exe_ + "KMkiado.pub"); },
                     "KMkiado.pub"},
        RejectedFile{"BrokenMakerKey",
                     [](FetchTest& t) { WriteBytes(t.exe_ + "KMkiado.pub", "broken"); },
                     "Hibás a kiadó nyilvános kulcsa"}),
    [](const auto& info) { return std::string(info.param.name); });

// With KMkiado.pub removed, the agent must fall back to the key passed in through AgentSetup, so
// builtInKey_ is set before StartAgent copies it.
TEST_F(FetchTest, BuiltInKeyCountsWhenTheExeFolderHoldsNone) {
    QFile::remove(exe_ + "KMkiado.pub");
    builtInKey_ = maker_.PublicKeyText();
    SaveDescriptor();
    StartAgent();
    agent_->FetchAgent();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_AGENT_FETCHED});

    // A key file next to the agent takes precedence over the built-in key.
    WriteBytes(exe_ + "KMkiado.pub", TestMaker().PublicKeyText().toLatin1());
    // The same agent runs a second fetch; that run reads the newly written key file of an
    // unrelated maker and fails, so the file key is read again per run and wins over the built-in
    // one.
    agent_->FetchAgent();
    EXPECT_EQ(channel_.statuses.last(), ST_AGENT_FETCH_FAILED);
}

TEST_F(FetchTest, TamperedProductArchiveIsDeletedAndTheDownloadFails) {
    // Appending to the archive after it was signed keeps its name and address valid but changes
    // its size and bytes.
    WriteBytes(web_ + "Kormalva-4.0.0.zip", ReadBytes(web_ + "Kormalva-4.0.0.zip") + "junk");
    SaveDescriptor();
    StartAgent();
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALL_FAILED});
    EXPECT_TRUE(LastLogLine("Hiba az új verzió letöltése közben: ").contains("módosult"));
    // The tampered archive must be removed from the KM version folder after the check fails.
    EXPECT_FALSE(QFileInfo::exists(exe_ + "Archiv/KM4.0.0/Kormalva-4.0.0.zip"));
}

TEST_F(FetchTest, DroppedConnectionLeavesNoFileAndTheNextAttemptSucceeds) {
    // The drop/ prefix names a server path whose transfer breaks off before it ends.
    descriptor_["Letolto Cim"] = server_.BaseUrl() + "drop/KMletolto";
    SaveDescriptor();
    StartAgent();
    agent_->FetchAgent();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_AGENT_FETCH_FAILED});
    // The version folder may exist, but it must hold no entry, hidden ones included, so no partial
    // file is left behind.
    EXPECT_EQ(QDir(exe_ + "Archiv/LE2.0.0")
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());

    // The same agent retries with the good address; the earlier failure must not block the new
    // run.
    descriptor_["Letolto Cim"] = agentUrl_;
    SaveDescriptor();
    agent_->FetchAgent();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_AGENT_FETCH_FAILED, ST_AGENT_FETCHED}));
    EXPECT_EQ(ReadBytes(AgentTarget()), kAgentBytes);
}

TEST_F(FetchTest, ErrorResponseLogsItsStatusLineAndWritesNothingOfItsBody) {
    // The status/404 prefix makes the server answer with that status line instead of the file.
    descriptor_["Figyelo Cim"] = server_.BaseUrl() + "status/404/KMfigyelo";
    SaveDescriptor();
    StartAgent();
    agent_->FetchWatcher();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_WATCHER_FETCH_FAILED});
    EXPECT_EQ(LastLogLine("A figyelő letöltése"),
              "A figyelő letöltése hibát okozott: HTTP/1.0 404 Nem található");
    // QFileInfo reports size 0 both for a missing file and an empty one, so this passes as long as
    // none of the error body was written.
    EXPECT_EQ(QFileInfo(exe_ + "Archiv/FI3.0.0/KMfigyelo").size(), 0);
}

TEST_F(FetchTest, HttpsAddressFailsLikeATransferError) {
    // An https address pointed at the plain HTTP test server, which the client must report as a
    // transfer error.
    descriptor_["Letolto Cim"] =
        "https://127.0.0.1:" + QString::number(server_.Port()) + "/KMletolto";
    SaveDescriptor();
    StartAgent();
    agent_->FetchAgent();
    EXPECT_EQ(channel_.statuses, QList<int>{ST_AGENT_FETCH_FAILED});
    EXPECT_TRUE(LastLogLine("Letöltő letöltése hibát okozott: ").contains("https"));
}

// Names from the descriptor that are not one folder or file name.
struct BadName {
    // The generated test name suffix.
    const char* name;
    // The descriptor key to overwrite; its prefix chooses which command runs.
    const char* key;
    // The bad value; for address keys only the part after the server's base URL.
    const char* value;
};

class BadNameTest : public FetchTest, public ::testing::WithParamInterface<BadName> {};

TEST_P(BadNameTest, IsRefusedBeforeAnyFolderOrFileExists) {
    const QString key = QString::fromUtf8(GetParam().key);
    const QString value = QString::fromUtf8(GetParam().value);
    // Address keys get the server prefix so only the file part is bad; for example "sub/" gives an
    // address whose file name is empty.
    descriptor_[key] = key.endsWith("Cim") ? server_.BaseUrl() + value : value;
    SaveDescriptor();
    StartAgent();
    // Snapshot of every file under both roots taken after start-up, so only what the command
    // itself creates is compared.
    const QStringList before = FilesBelow(exe_) + FilesBelow(drive_);
    const QStringList foldersBefore = QDir(exe_ + "Archiv").entryList(QDir::Dirs);
    // Keys starting with Kormalva or kormalva fall through to the product download.
    if (key.startsWith("Letolto")) {
        agent_->WMAgentCommand(CMD_FETCH_AGENT);
        EXPECT_EQ(channel_.statuses, QList<int>{ST_AGENT_FETCH_FAILED});
    } else if (key.startsWith("Figyelo")) {
        agent_->WMAgentCommand(CMD_FETCH_WATCHER);
        EXPECT_EQ(channel_.statuses, QList<int>{ST_WATCHER_FETCH_FAILED});
    } else {
        agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
        EXPECT_EQ(channel_.statuses, QList<int>{ST_INSTALL_FAILED});
    }
    // The refusal must reach the view's memo as well as the status channel.
    EXPECT_TRUE(view_.memo.last().contains("nem egyetlen mappa- vagy fájlnév"))
        << view_.memo.last().toStdString();
    QStringList after = FilesBelow(exe_) + FilesBelow(drive_);
    // The log file is left out of the comparison because the refusal itself writes to it.
    after.removeAll("Archiv/Logolas.log");
    QStringList expected = before;
    expected.removeAll("Archiv/Logolas.log");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(QDir(exe_ + "Archiv").entryList(QDir::Dirs), foldersBefore);
    // The value x at the end of the path cases must not appear as a file in either top folder.
    EXPECT_FALSE(QFileInfo::exists(exe_ + "x"));
    EXPECT_FALSE(QFileInfo::exists(drive_ + "x"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadNameTest,
                         ::testing::Values(BadName{"VersionWithSlash", "Letolto Verzio", "../../x"},
                                           BadName{"VersionWithBackslash", "Figyelo Verzio",
                                                   "..\\x"},
                                           BadName{"VersionWithColon", "Kormalva Verzio", "c:x"},
                                           BadName{"VersionDot", "Letolto Verzio", "."},
                                           BadName{"VersionDotDot", "Kormalva Verzio", ".."},
                                           BadName{"VersionEmpty", "Figyelo Verzio", ""},
                                           BadName{"FileNameDotDot", "Letolto Cim", "sub/.."},
                                           BadName{"FileNameWithColon", "kormalva Cim", "a:b"},
                                           BadName{"FileNameDot", "kormalva Cim", "."},
                                           BadName{"FileNameEmpty", "Letolto Cim", "sub/"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FetchTest, MissingDownloadFolderIsLoggedAndTheArchiveFolderUsed) {
    // The download folder points at a folder that does not exist, and the backup setting is nincs,
    // so the run depends only on the fallback.
    settings_["LeoltesekHelye"] = drive_ + "nincs-ilyen/";
    settings_["KormalvaElozoVerzioMentese"] = "nincs";
    SaveDescriptor();
    StartAgent();
    agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
    EXPECT_EQ(channel_.statuses, QList<int>{ST_PRODUCT_DOWNLOADED});
    EXPECT_TRUE(LogMessages().contains("A " + drive_ +
                                       "nincs-ilyen/ könyvtár nem létezik a "
                                       "letöltés a " +
                                       exe_ + "Archiv/ könyvtárba megy"));
    // The fallback places the archive in Archiv/KM4.0.0/, the same layout as the default download
    // folder.
    EXPECT_TRUE(QFileInfo::exists(exe_ + "Archiv/KM4.0.0/Kormalva-4.0.0.zip"));
}

TEST_F(FetchTest, CommandsThatWouldStartASecondRunAreRefusedAndTheRunningOneFinishes) {
    // An 8 MiB payload is large enough that the transfer calls the view's process-events hook
    // while it is still running.
    const QByteArray big(8 * 1024 * 1024, 'a');
    agentUrl_ = Publish("KMletolto", big, "agent", "2.0.0");
    SaveDescriptor();
    StartAgent();
    bool nested = false;
    // The guard lets the hook act once; the refused commands below would otherwise call back into
    // it again.
    view_.onProcessEvents = [&] {
        if (nested) {
            return;
        }
        nested = true;
        // Each of these five calls would start a second run; each must fail on its own status and
        // log that a run is still in progress.
        agent_->WMAgentCommand(CMD_FETCH_WATCHER);
        agent_->WMAgentCommand(CMD_FETCH_AGENT);
        agent_->WMAgentCommand(CMD_DOWNLOAD_PRODUCT);
        agent_->Timer1Timer();
        agent_->Button2Click();
    };
    agent_->FetchAgent();
    // Five refusal statuses in call order (the timer one reported as a descriptor failure), then
    // the running agent fetch finishes with success.
    EXPECT_EQ(channel_.statuses,
              QList<int>({ST_WATCHER_FETCH_FAILED, ST_AGENT_FETCH_FAILED, ST_INSTALL_FAILED,
                          ST_DESCRIPTOR_FAILED, ST_INSTALL_FAILED, ST_AGENT_FETCHED}));
    EXPECT_EQ(ReadBytes(AgentTarget()), big);
    EXPECT_EQ(LogMessages().filter("még folyamatban van").size(), 5);
    // The refused watcher fetch must not have created its version folder, and the refused button
    // click must not have been taken as permission.
    EXPECT_FALSE(QFileInfo::exists(exe_ + "Archiv/FI3.0.0"));
    EXPECT_FALSE(LogMessages().contains("Engedély megadva"));

    // Once the first run is over a new fetch is accepted again.
    agent_->FetchWatcher();
    EXPECT_EQ(channel_.statuses.last(), ST_WATCHER_FETCHED);
}

// The maker's keys are read once in a run, whatever it checks, and again in the next one: a
// check may replace KMkiado.pub between two runs.
TEST(MakerKeysTest, ReadOncePerRunAndAgainInTheNext) {
    const TempDir exe;
    const QString pub = Folder(exe) + kMakerPublicKeyFileName;
    const TestMaker first;
    const TestMaker second;
    WriteBytes(pub, first.PublicKeyText().toLatin1() + "\n");
    // A state with only the exe folder set, so the key can come only from KMkiado.pub there.
    AgentState state(AgentSetup{.exeFolder = Folder(exe)});
    {
        // Within one RunScope the first read is cached, so replacing the file mid-run does not
        // change the result.
        const RunScope run(state);
        EXPECT_EQ(state.makerKeys.Get(), QList<QByteArray>{first.PublicKey()});
        WriteBytes(pub, second.PublicKeyText().toLatin1() + "\n");
        EXPECT_EQ(state.makerKeys.Get(), QList<QByteArray>{first.PublicKey()});
    }
    {
        const RunScope next(state);
        // A new RunScope drops the cache and reads the replaced file.
        EXPECT_EQ(state.makerKeys.Get(), QList<QByteArray>{second.PublicKey()});
    }
    // A damaged key file fails every check of the run, never only the first.
    WriteBytes(pub, "no key\n");
    // The broken file is read under a new run; both reads must throw, so a failure is not cached
    // as a success.
    const RunScope broken(state);
    EXPECT_THROW(state.makerKeys.Get(), SignatureError);
    EXPECT_THROW(state.makerKeys.Get(), SignatureError);
}

} // namespace
} // namespace km::test
