// What the agent keeps after accepting a descriptor, when a file cannot be written: the check
// fails like any other (its line naming the file, ST_DESCRIPTOR_FAILED to the watcher, no
// box), the record, keys, descriptor and number all stay as they were, and the next check
// keeps all of them. A download without a cached descriptor reports its failure too.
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
// ImmutableForAMember: the exe folder shared by a group, as a machine-wide install has it,
// and the check run by a member who owns none of its files.
enum class Obstacle { Folder, Immutable, ReadOnlyExeFolder, ImmutableForAMember };

struct KeepCase {
    const char* name;
    Obstacle obstacle;
    const char* file;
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
        case Obstacle::ImmutableForAMember:
            ShareWithTheGroup();
            [[fallthrough]];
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

    // The exe folder and the files the check keeps belong to root and the group, which may
    // write them; the set-group-ID bit hands the group on.
    void ShareWithTheGroup() {
        const Account group{0, member_.shared};
        ASSERT_TRUE(GiveTo(exe_, group, 02775));
        ASSERT_TRUE(GiveTo(exe_ + "Archiv", group, 02775));
        for (const QString& name : QDir(exe_ + "Archiv").entryList(QDir::Files | QDir::Hidden)) {
            ASSERT_TRUE(GiveTo(exe_ + "Archiv/" + name, group, 0664));
        }
        for (const QString& name : QDir(exe_).entryList(QDir::Files | QDir::Hidden)) {
            ASSERT_TRUE(GiveTo(exe_ + name, group, 0664));
        }
    }

    // Runs the check as the account the case names; the exe folder given back to root is
    // checked by root.
    int CheckAsTheCase(bool obstructed) {
        std::unique_ptr<ActingAs> acting;
        if (GetParam().obstacle == Obstacle::ReadOnlyExeFolder && obstructed) {
            acting = std::make_unique<ActingAs>(ordinary_);
        } else if (GetParam().obstacle == Obstacle::ImmutableForAMember) {
            acting = std::make_unique<ActingAs>(member_);
        }
        EXPECT_TRUE(!acting || acting->ok());
        return Check();
    }

    void Clear() {
        const QString path = exe_ + QString::fromUtf8(GetParam().file);
        switch (GetParam().obstacle) {
        case Obstacle::Folder:
            ASSERT_TRUE(QDir(path).removeRecursively());
            break;
        case Obstacle::Immutable:
        case Obstacle::ImmutableForAMember:
            ASSERT_TRUE(SetImmutable(path, false));
            break;
        case Obstacle::ReadOnlyExeFolder:
            ASSERT_TRUE(GiveTo(exe_, {0, 0}, 0700));
            break;
        }
    }

    const Account ordinary_ = UnusedAccount(0);
    const Member member_ = UnusedMember(0);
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
    const int status = CheckAsTheCase(true);
    const QMap<QString, QByteArray> failed = KeptFiles();
    const QStringList names =
        QDir(exe_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    Clear();

    EXPECT_EQ(status, ST_DESCRIPTOR_FAILED);
    const QString line = LastLogLine("Hiba a Verzio.txt letöltése közben: ");
    EXPECT_TRUE(line.contains(exe_ + GetParam().file)) << line.toStdString();
    EXPECT_TRUE(dialogs_.calls().isEmpty());
    // All four as they were, and no temporary name left beside them.
    const bool folderInPlace = GetParam().obstacle == Obstacle::Folder;
    for (const QString& name : kKept) {
        if (!(folderInPlace && name == GetParam().file)) {
            EXPECT_EQ(failed[name], before[name]) << name.toStdString();
        }
    }
    for (const QString& name : names) {
        EXPECT_FALSE(name.startsWith('.')) << name.toStdString();
    }

    EXPECT_EQ(CheckAsTheCase(false), ST_DESCRIPTOR_OK);
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt"), descriptor);
    EXPECT_EQ(ReadBytes(exe_ + "Verzio.txt.sig"), ReadBytes(web_ + "Verzio.txt.sig"));
    EXPECT_EQ(ReadBytes(exe_ + "KMkiado.pub").count('\n'), 2);
    EXPECT_EQ(ReadBytes(exe_ + "Kiadasszam.txt"), "Kiadasszam=2\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptDescriptorTest,
    ::testing::Values(
        KeepCase{"FolderForTheRecord", Obstacle::Folder, "Verzio.txt.sig"},
        KeepCase{"ImmutableRecord", Obstacle::Immutable, "Verzio.txt.sig"},
        KeepCase{"ImmutableKeys", Obstacle::Immutable, "KMkiado.pub"},
        KeepCase{"FolderForTheDescriptor", Obstacle::Folder, "Verzio.txt"},
        KeepCase{"ImmutableDescriptor", Obstacle::Immutable, "Verzio.txt"},
        KeepCase{"ImmutableNumber", Obstacle::Immutable, "Kiadasszam.txt"},
        // A number file that cannot even be read stops the check before anything is kept.
        KeepCase{"FolderForTheNumber", Obstacle::Folder, "Kiadasszam.txt"},
        // The ordinary account meets the folder's permissions that root passes.
        KeepCase{"ReadOnlyExeFolder", Obstacle::ReadOnlyExeFolder, "KMkiado.pub"},
        // Files other members made: the old ones go back although this member owns none.
        KeepCase{"ImmutableKeysForAMember", Obstacle::ImmutableForAMember, "KMkiado.pub"},
        KeepCase{"ImmutableRecordForAMember", Obstacle::ImmutableForAMember, "Verzio.txt.sig"}),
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
