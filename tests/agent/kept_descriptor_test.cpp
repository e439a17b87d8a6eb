// What the agent keeps after accepting a descriptor, when a file cannot be written: the check
// fails like any other (its line naming the file, ST_DESCRIPTOR_FAILED to the watcher, no
// box), the release number stays where it was, the record is never behind the files it
// admits, and the next check completes what is missing. A download without a cached
// descriptor reports its failure too.
#include "agent_fixture.h"
#include "shared/protocol.h"
#include "support/accounts.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

namespace km::test {
namespace {

// What stands in the way of one of the files the check keeps.
enum class Obstacle { Folder, Immutable, ReadOnlyExeFolder };

struct KeepCase {
    const char* name;
    Obstacle obstacle;
    const char* file;
    // The files that hold the new release afterwards, in the order they are kept.
    QStringList keptBefore;
};

bool SetImmutable(const QString& path, bool on) {
    QProcess chattr;
    chattr.start(QStringLiteral("chattr"), {on ? "+i" : "-i", path});
    return chattr.waitForFinished() && chattr.exitStatus() == QProcess::NormalExit &&
           chattr.exitCode() == 0;
}

class KeptDescriptorTest : public AgentFixture, public ::testing::WithParamInterface<KeepCase> {
protected:
    const QStringList kKept{"Verzio.txt.sig", "KMkiado.pub", "Verzio.txt", "Kiadasszam.txt"};

    // The files the check keeps, by name.
    QMap<QString, QByteArray> KeptFiles() const {
        QMap<QString, QByteArray> files;
        for (const QString& name : kKept) {
            files[name] = QFileInfo(exe_ + name).isFile() ? ReadBytes(exe_ + name) : "";
        }
        return files;
    }

    int Check() {
        channel_.statuses.clear();
        agent_->CheckVersion();
        return channel_.statuses.value(0);
    }

    void Obstruct() {
        const QString path = exe_ + QString::fromUtf8(GetParam().file);
        switch (GetParam().obstacle) {
        case Obstacle::Folder:
            ASSERT_TRUE(QFile::remove(path));
            ASSERT_TRUE(QDir().mkdir(path));
            break;
        case Obstacle::Immutable:
            if (!SetImmutable(path, true)) {
                GTEST_SKIP() << "chattr +i is not possible here";
            }
            break;
        case Obstacle::ReadOnlyExeFolder:
            ASSERT_TRUE(GiveTo(exe_, ordinary_, 0555));
            break;
        }
    }

    void Clear() {
        const QString path = exe_ + QString::fromUtf8(GetParam().file);
        switch (GetParam().obstacle) {
        case Obstacle::Folder:
            ASSERT_TRUE(QDir(path).removeRecursively());
            break;
        case Obstacle::Immutable:
            ASSERT_TRUE(SetImmutable(path, false));
            break;
        case Obstacle::ReadOnlyExeFolder:
            ASSERT_TRUE(GiveTo(exe_, {0, 0}, 0700));
            break;
        }
    }

    const Account ordinary_ = UnusedAccount(0);
};

TEST_P(KeptDescriptorTest, FailedWriteFailsTheCheckAndTheNextCheckCompletesIt) {
    if (GetParam().obstacle != Obstacle::Folder && !WhyAccountsCannotSwitch().isEmpty()) {
        GTEST_SKIP() << WhyAccountsCannotSwitch().toStdString();
    }
    // Release 1 accepted, with the maker's key alone.
    PublishDescriptor("Kormalva Verzio=1.0.0\r\n", 1);
    StartAgent();
    ASSERT_EQ(Check(), ST_DESCRIPTOR_OK);
    const QMap<QString, QByteArray> before = KeptFiles();
    // Release 2 adds a key, so every one of the four files changes.
    const TestMaker next;
    const QByteArray descriptor = "Kormalva Verzio=2.0.0\r\n";
    WriteBytes(web_ + "Verzio.txt", descriptor);
    WriteBytes(
        web_ + "Verzio.txt.sig",
        maker_.DescriptorRecordText(descriptor, 2, {}, {}, {maker_.PublicKey(), next.PublicKey()}));

    Obstruct();
    if (IsSkipped()) {
        return;
    }
    int status = 0;
    {
        std::unique_ptr<ActingAs> ordinary;
        if (GetParam().obstacle == Obstacle::ReadOnlyExeFolder) {
            ordinary = std::make_unique<ActingAs>(ordinary_);
            ASSERT_TRUE(ordinary->ok());
        }
        status = Check();
    }
    const QMap<QString, QByteArray> failed = KeptFiles();
    Clear();

    EXPECT_EQ(status, ST_DESCRIPTOR_FAILED);
    const QString line = LastLogLine("Hiba a Verzio.txt letöltése közben: ");
    EXPECT_TRUE(line.contains(exe_ + GetParam().file)) << line.toStdString();
    EXPECT_TRUE(dialogs_.calls().isEmpty());
    // The number among them: it is kept last.
    const bool folderInPlace = GetParam().obstacle == Obstacle::Folder;
    for (const QString& name : kKept) {
        if (!GetParam().keptBefore.contains(name) && !(folderInPlace && name == GetParam().file)) {
            EXPECT_EQ(failed[name], before[name]) << name.toStdString();
        }
    }
    for (const QString& name : GetParam().keptBefore) {
        EXPECT_NE(failed[name], before[name]) << name.toStdString();
    }

    EXPECT_EQ(Check(), ST_DESCRIPTOR_OK);
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), descriptor);
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt.sig"), ReadBytes(web_ + "Verzio.txt.sig"));
    EXPECT_EQ(ReadBytes(exe_ + "KMkiado.pub").count('\n'), 2);
    EXPECT_EQ(ReadBytes(exe_ + "Kiadasszam.txt"), "Kiadasszam=2\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptDescriptorTest,
    ::testing::Values(
        KeepCase{"FolderForTheRecord", Obstacle::Folder, "Verzio.txt.sig", {}},
        KeepCase{"ImmutableRecord", Obstacle::Immutable, "Verzio.txt.sig", {}},
        KeepCase{"ImmutableKeys", Obstacle::Immutable, "KMkiado.pub", {"Verzio.txt.sig"}},
        KeepCase{"FolderForTheDescriptor",
                 Obstacle::Folder,
                 "Verzio.txt",
                 {"Verzio.txt.sig", "KMkiado.pub"}},
        KeepCase{"ImmutableDescriptor",
                 Obstacle::Immutable,
                 "Verzio.txt",
                 {"Verzio.txt.sig", "KMkiado.pub"}},
        KeepCase{"ImmutableNumber",
                 Obstacle::Immutable,
                 "Kiadasszam.txt",
                 {"Verzio.txt.sig", "KMkiado.pub", "Verzio.txt"}},
        // A number file that cannot even be read stops the check before anything is kept.
        KeepCase{"FolderForTheNumber", Obstacle::Folder, "Kiadasszam.txt", {}},
        // The ordinary account meets the folder's permissions that root passes.
        KeepCase{"ReadOnlyExeFolder", Obstacle::ReadOnlyExeFolder, "Verzio.txt.sig", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A download asked for without a readable cached descriptor ends with its failure status,
// on the delta's way as on the full archive's: none at all, or a folder in its place.
struct NoDescriptorCase {
    const char* name;
    int command;
    int status;
    const char* prefix;
    bool folderInItsPlace;
};

class NoDescriptorTest : public AgentFixture,
                         public ::testing::WithParamInterface<NoDescriptorCase> {};

TEST_P(NoDescriptorTest, ReportsTheFailureNamingTheFile) {
    if (GetParam().folderInItsPlace) {
        QDir().mkpath(exe_ + "Verzio.txt");
    }
    StartAgent("rejtve2");
    agent_->WMAgentCommand(GetParam().command);
    if (GetParam().command == CMD_REQUEST_INSTALL) {
        ASSERT_TRUE(view_.buttonEnabled);
        agent_->Button2Click();
    }
    EXPECT_EQ(channel_.statuses, QList<int>{GetParam().status});
    const QString line = LastLogLine(QString::fromUtf8(GetParam().prefix));
    EXPECT_TRUE(line.contains(exe_ + "Verzio.txt")) << line.toStdString();
    EXPECT_TRUE(dialogs_.calls().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NoDescriptorTest,
    ::testing::Values(NoDescriptorCase{"DownloadOnly", CMD_DOWNLOAD_PRODUCT, ST_INSTALL_FAILED,
                                       "Hiba az új verzió letöltése közben: ", false},
                      NoDescriptorCase{"FetchAgent", CMD_FETCH_AGENT, ST_AGENT_FETCH_FAILED,
                                       "Letöltő letöltése hibát okozott: ", false},
                      NoDescriptorCase{"FetchWatcher", CMD_FETCH_WATCHER, ST_WATCHER_FETCH_FAILED,
                                       "A figyelő letöltése hibát okozott: ", false},
                      NoDescriptorCase{"DownloadOnlyFolderInItsPlace", CMD_DOWNLOAD_PRODUCT,
                                       ST_INSTALL_FAILED,
                                       "Hiba az új verzió letöltése közben: ", true},
                      NoDescriptorCase{"InstallFolderInItsPlace", CMD_REQUEST_INSTALL,
                                       ST_INSTALL_FAILED,
                                       "Hiba az új verzió letöltése közben: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
