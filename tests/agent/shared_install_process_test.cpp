// The real KMletolto of two members of one group, each with an exe folder and a display of its
// own, on one product folder whose drive root is closed to them, on a local drive and on a
// network drive: they install in turn, and one that is stopped or killed half way is waited
// for, never undone under its feet.
#include "shared/protocol.h"
#include "shared_seats.h"
#include "support/network_drive.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <vector>

namespace km::test {
namespace {

enum class Drive { Local, Network };

// Members A and B on the product drive as it lies on this machine, or on a network drive
// (sshfs over a loopback sshd) that each member mounts with a login of its own, as the
// accounts of an office mount a share: the server then acts as the member, every file is its
// owner's, and only the group's rights let the other member in. The mount points have
// accented names, which the settings file carries in Windows-1250.
class MembersTest : public SharedSeatsTest {
protected:
    void AddMembers(Drive drive) {
        if (drive == Drive::Local) {
            a_ = &AddSeat("A");
            b_ = &AddSeat("B");
            return;
        }
        const auto mountedAs = [this](const QString& name, const Member& member) {
            return QStringLiteral("%1hálózat%2/=%3:%4:%5")
                .arg(base_, name)
                .arg(member.uid)
                .arg(member.primary)
                .arg(member.shared);
        };
        network_ = std::make_unique<SshfsDrive>(
            drive_, base_ + "ssh/",
            QStringList{mountedAs("A", UnusedMember(0)), mountedAs("B", UnusedMember(1))});
        if (!network_->Refusal().isEmpty()) {
            GTEST_SKIP() << network_->Refusal().toStdString();
        }
        ASSERT_TRUE(network_->Mounted());
        a_ = &AddSeat("A", {}, base_ + "hálózatA/");
        b_ = &AddSeat("B", {}, base_ + "hálózatB/");
    }

    // One machine-wide exe folder (kormalva-setup --all-users) for both members: A's, now the
    // group's, set-group-ID, with a default ACL. False (the case skipped) without ACLs.
    bool ShareOneExeFolder() {
        const QString exe = a_->exe;
        b_->exe = exe;
        EXPECT_TRUE(RunTool("chown", {"-R", QStringLiteral("0:%1").arg(a_->member.shared), exe}));
        EXPECT_TRUE(RunTool("chmod", {"-R", "u=rwX,g=rwX,o=rX", exe}));
        EXPECT_TRUE(RunTool("chmod", {"g+s", exe}));
        return RunTool("setfacl", {"-d", "-m", "u::rwx,g::rwx,o::rx", exe});
    }

    std::unique_ptr<SshfsDrive> network_;
    Seat* a_ = nullptr;
    Seat* b_ = nullptr;
};

class InTurnTest : public MembersTest, public ::testing::WithParamInterface<Drive> {};

TEST_P(InTurnTest, EachInstallGoesThrough) {
    AddMembers(GetParam());
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    InstallInTurn(*a_, "2.0.0");
    InstallInTurn(*b_, "3.0.0");
    // B replaced the program: it is B's.
    struct stat program {};
    ASSERT_EQ(::stat(QFile::encodeName(product_ + "Kormalva").constData(), &program), 0);
    EXPECT_EQ(program.st_uid, b_->member.uid);
    InstallInTurn(*a_, "4.0.0");
    EXPECT_EQ(QDir(drive_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Kormalva"});
}

INSTANTIATE_TEST_SUITE_P(Drives, InTurnTest, ::testing::Values(Drive::Local, Drive::Network),
                         [](const auto& info) {
                             return info.param == Drive::Local ? "Local" : "Network";
                         });

// One machine-wide install (kormalva-setup --all-users): both members run the agent of one
// exe folder, the group's, set-group-ID, with a default ACL. What one member's agent made there
// (log, downloads, backups, kept validators) the other's goes on using.
TEST_F(MembersTest, OneExeFolderForEveryAccount) {
    AddMembers(Drive::Local);
    if (IsSkipped() || !ShareOneExeFolder()) {
        GTEST_SKIP() << "setfacl is missing or the file system has no ACLs";
    }
    const QString exe = a_->exe;
    InstallInTurn(*a_, "2.0.0");
    InstallInTurn(*b_, "3.0.0");
    InstallInTurn(*a_, "4.0.0");
    EXPECT_EQ(QDir(exe + kBackupFolderPath).entryList(QDir::Files).size(), 3);
}

// The agents of both members of the one exe folder start at the same moment, each for its
// member's watcher: both log, both check and both post their status.
TEST_F(MembersTest, AgentsOfTwoAccountsStartedTogetherBothCheck) {
    AddMembers(Drive::Local);
    if (IsSkipped() || !ShareOneExeFolder()) {
        GTEST_SKIP() << "setfacl is missing or the file system has no ACLs";
    }
    const QByteArray descriptor = "Kormalva Verzio=2.0.0\r\n";
    WriteBytes(web_ + "Verzio.txt", descriptor);
    WriteBytes(web_ + "Verzio.txt.sig", maker_.DescriptorRecordText(descriptor, 1));
    std::vector<std::unique_ptr<QProcess>> watchers;
    std::vector<std::unique_ptr<AgentProgram>> agents;
    for (const Seat* seat : {a_, b_}) {
        auto watcher = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", seat->runtime);
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        watcher->setProcessEnvironment(environment);
        watcher->start("setpriv",
                       SetprivArguments(seat->member) +
                           QStringList{BinFile("platform_peer"), "serve", kWatcherCaption});
        ASSERT_TRUE(watcher->waitForReadyRead(kProgramWaitMs));
        watchers.push_back(std::move(watcher));
        agents.push_back(std::make_unique<AgentProgram>(seat->exe, seat->member, seat->runtime));
    }
    for (const auto& agent : agents) {
        agent->Start({"Automata"});
    }
    const QByteArray checked =
        QStringLiteral("msg %1 %2 999").arg(WM_WATCHER_STATUS).arg(ST_DESCRIPTOR_OK).toLatin1();
    for (const auto& watcher : watchers) {
        EXPECT_TRUE(PumpUntil([&] {
            watcher->waitForReadyRead(100);
            return watcher->peek(1 << 16).contains(checked);
        })) << watcher->peek(1 << 16).toStdString();
        watcher->closeWriteChannel();
        watcher->waitForFinished(kProgramWaitMs);
    }
    for (const auto& agent : agents) {
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
    }
    const QStringList log = agents.front()->LogMessages();
    EXPECT_EQ(log.count("Letöltő indul"), 2) << log.join('\n').toStdString();
    EXPECT_EQ(log.count("Verzió ellenörzés vége"), 2) << log.join('\n').toStdString();
    EXPECT_EQ(log.count("Letöltő kilép"), 2) << log.join('\n').toStdString();
}

// A is stopped half way through moving files. B starts (its recovery leaves A's journal
// alone), runs a download-only (no backup, still done) and asks to install: its button stays
// off while A lives. A then finishes, or is killed and B undoes its run; B installs.
class HalfWayMemberTest : public MembersTest,
                          public ::testing::WithParamInterface<std::tuple<Drive, bool>> {};

TEST_P(HalfWayMemberTest, IsWaitedFor) {
    const auto [drive, killed] = GetParam();
    AddMembers(drive);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    Offer(*a_, "2.0.0");
    const auto first = Start(*a_, "swap:2");
    first->Send(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(Press(*a_, *first));
    ASSERT_TRUE(first->WaitUntilStopped());

    Offer(*b_, "3.0.0");
    const auto second = Start(*b_);
    second->Send(CMD_DOWNLOAD_PRODUCT);
    ASSERT_TRUE(WaitForLine(*second, "Letöltés sikeresen befejeződött"));
    second->Send(CMD_REQUEST_INSTALL);
    EXPECT_FALSE(Press(*b_, *second, 5000)) << "the start button was on while A installed";
    EXPECT_EQ(Logged(*second).filter("visszavonva").size(), 0);

    if (killed) {
        first->KillHard();
    } else {
        first->Continue();
        ASSERT_TRUE(WaitForLine(*first, "Telepítés sikeresen befejeződött"));
        first->Send(CMD_CLOSE);
        EXPECT_TRUE(first->EndedCleanly());
        ExpectProductIs("2.0.0");
    }
    ASSERT_TRUE(Press(*b_, *second)) << Logged(*second).join('\n').toStdString();
    ASSERT_TRUE(WaitForLine(*second, "Telepítés sikeresen befejeződött"));
    EXPECT_EQ(Logged(*second).filter("Egy megszakadt telepítés visszavonva").size(),
              killed ? 1 : 0);
    second->Send(CMD_CLOSE);
    EXPECT_TRUE(second->EndedCleanly());
    ExpectProductIs("3.0.0");
}

INSTANTIATE_TEST_SUITE_P(
    A, HalfWayMemberTest,
    ::testing::Combine(::testing::Values(Drive::Local, Drive::Network), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == Drive::Local ? "Local" : "Network") +
               (std::get<1>(info.param) ? "Killed" : "GoesOn");
    });

} // namespace
} // namespace km::test
