// The real KMletolto of two members of one group, each with an exe folder and a display of its
// own, on one product folder whose drive root is closed to them, on a local drive and on a
// network drive: they install in turn, and one that is stopped or killed half way is waited
// for, never undone under its feet.
#include "platform/install_lock.h"
#include "shared/protocol.h"
#include "shared_seats.h"
#include "support/network_drive.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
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

    // A's agent installs the version and stops at its second file, as one killed or paused
    // half way.
    std::unique_ptr<AgentProgram> StartInstallStoppedHalfWay(const QString& version) {
        Offer(*a_, version);
        auto agent = Start(*a_, "swap:2");
        agent->Send(CMD_REQUEST_INSTALL);
        EXPECT_TRUE(Press(*a_, *agent));
        EXPECT_TRUE(agent->WaitUntilStopped());
        return agent;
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

    // A's agent runs as on another computer (a host name of its own): each member judges
    // the other's record by its heartbeat, which counts as stopped after kStaleMs.
    void AddMembersOnTwoComputers(Drive drive) {
        AddMembers(drive);
        if (a_ == nullptr) {
            return;
        }
        a_->hostName = "gep-a";
        for (Seat* seat : {a_, b_}) {
            seat->environment.insert("KM_AGENT_STALE_MS", QString::number(kStaleMs));
        }
    }

    // Waits until this run has logged a line that starts with the text; false (the run's
    // log printed) when not.
    bool WaitForLineStarting(const AgentProgram& agent, const QString& start) const {
        const auto found = [&] {
            for (const QString& line : Logged(agent)) {
                if (line.startsWith(start)) {
                    return true;
                }
            }
            return false;
        };
        if (PumpUntil(found)) {
            return true;
        }
        ADD_FAILURE() << "not logged: " << start.toStdString() << "\n"
                      << Logged(agent).join('\n').toStdString();
        return false;
    }

    static constexpr int kStaleMs = 3000;
    static constexpr int kNormalStaleMs = 15000;
    std::unique_ptr<SshfsDrive> network_;
    Seat* a_ = nullptr;
    Seat* b_ = nullptr;
};

const QString kTakenOverLine =
    QStringLiteral("A KorMalva telepítést közben egy másik gép vagy felhasználó vette át");
const QString kInstalledLine = QStringLiteral("Telepítés sikeresen befejeződött");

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
    const auto first = StartInstallStoppedHalfWay("2.0.0");
    ASSERT_FALSE(HasFailure());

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

// A's agent is stopped (SIGSTOP) at a journal step for longer than the stale limit and goes
// on while B installs, at B's early, middle or late step. Where record locks stay on one
// computer (sshfs) B takes the lock over and recovers A's run; A goes on, finds its lock
// taken, logs so and stops before its next step; B finishes and the folder is exactly B's.
// On a local group folder the stopped owner's record lock still holds: B waits for A.
struct PauseRow {
    Drive drive;
    const char* aStoppedAt;
    const char* bGoesOnAt;
};

class PausedPastTheStaleLimitTest : public MembersTest,
                                    public ::testing::WithParamInterface<PauseRow> {};

TEST_P(PausedPastTheStaleLimitTest, NeverTwoInstallersAtOnce) {
    const PauseRow row = GetParam();
    AddMembersOnTwoComputers(row.drive);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    Offer(*a_, "2.0.0");
    const auto first = Start(*a_, row.aStoppedAt);
    first->Send(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(Press(*a_, *first));
    ASSERT_TRUE(first->WaitUntilStopped()) << Logged(*first).join('\n').toStdString();
    QElapsedTimer stopped;
    stopped.start();

    Offer(*b_, "3.0.0");
    const auto second = Start(*b_, row.bGoesOnAt);
    second->Send(CMD_REQUEST_INSTALL);
    if (row.drive == Drive::Local) {
        EXPECT_FALSE(Press(*b_, *second, 3 * kStaleMs)) << "B started while A's lock was held";
        first->Continue();
        ASSERT_TRUE(WaitForLine(*first, kInstalledLine));
        ASSERT_TRUE(Press(*b_, *second)) << Logged(*second).join('\n').toStdString();
        ASSERT_TRUE(WaitForLine(*second, kInstalledLine));
    } else {
        ASSERT_TRUE(Press(*b_, *second)) << Logged(*second).join('\n').toStdString();
        std::cout << "[ measure ] B took over " << stopped.elapsed()
                  << " ms after A stopped (stale limit " << kStaleMs << " ms)" << std::endl;
        ASSERT_TRUE(second->WaitUntilStopped());
        first->Continue();
        ASSERT_TRUE(WaitForLineStarting(*first, kTakenOverLine));
        second->Continue();
        ASSERT_TRUE(WaitForLine(*second, kInstalledLine));
        const QStringList aLog = Logged(*first);
        EXPECT_TRUE(aLog.last().startsWith(kTakenOverLine)) << aLog.join('\n').toStdString();
        EXPECT_TRUE(aLog.last().contains("gép: " + InstallOwner::Self().host))
            << aLog.last().toStdString();
        EXPECT_EQ(aLog.filter("változatlan").size(), 0);
        EXPECT_EQ(Logged(*second).filter("Egy megszakadt telepítés").size(), 1);
    }
    for (const auto& agent : {first.get(), second.get()}) {
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
    }
    ExpectProductIs("3.0.0");
}

INSTANTIATE_TEST_SUITE_P(Rows, PausedPastTheStaleLimitTest,
                         ::testing::Values(PauseRow{Drive::Network, "swap:0", "swap:0"},
                                           PauseRow{Drive::Network, "swap:1", "swap:2"},
                                           PauseRow{Drive::Network, "swap:2", "cleanup:0"},
                                           PauseRow{Drive::Network, "swap:3", "swap:2"},
                                           PauseRow{Drive::Network, "cleanup:0", "swap:0"},
                                           PauseRow{Drive::Local, "swap:2", ""}),
                         [](const auto& info) {
                             std::string name =
                                 std::string(info.param.drive == Drive::Local ? "Local"
                                                                              : "Network") +
                                 "_A_" + info.param.aStoppedAt + "_B_" + info.param.bGoesOnAt;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// A, on another computer, is killed half way; B waits until A's heartbeat has stood still
// for the stale limit, undoes A's run and installs.
TEST_F(MembersTest, KilledOnAnotherComputerIsRecoveredAfterTheStaleLimit) {
    AddMembersOnTwoComputers(Drive::Network);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const auto first = StartInstallStoppedHalfWay("2.0.0");
    ASSERT_FALSE(HasFailure());
    Offer(*b_, "3.0.0");
    const auto second = Start(*b_);
    second->Send(CMD_REQUEST_INSTALL);
    first->KillHard();
    QElapsedTimer killed;
    killed.start();
    ASSERT_TRUE(Press(*b_, *second)) << Logged(*second).join('\n').toStdString();
    ASSERT_TRUE(WaitForLine(*second, kInstalledLine));
    std::cout << "[ measure ] B installed " << killed.elapsed() << " ms after A was killed (stale "
              << "limit " << kStaleMs << " ms, Idozites 2 s)" << std::endl;
    EXPECT_EQ(Logged(*second).filter("Egy megszakadt telepítés visszavonva").size(), 1);
    second->Send(CMD_CLOSE);
    EXPECT_TRUE(second->EndedCleanly());
    ExpectProductIs("3.0.0");
}

// Both members press within a few milliseconds (two clicks started together), with and
// without a delay forced between judging the lock's record and claiming it: one installs at a
// time, the other is refused while it installs and then installs too; nobody meets a file
// it cannot open, nobody undoes the other's run.
class BothPressTest : public MembersTest,
                      public ::testing::WithParamInterface<std::tuple<Drive, int>> {};

TEST_P(BothPressTest, OneInstallsAtATime) {
    const auto [drive, delayMs] = GetParam();
    AddMembersOnTwoComputers(drive);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    for (Seat* seat : {a_, b_}) {
        // Nobody is stopped here: the normal stale limit, since a loaded machine may hold a
        // heartbeat back on the network drive for longer than the tests' short one.
        seat->environment.insert("KM_AGENT_STALE_MS", QString::number(kNormalStaleMs));
        if (delayMs > 0) {
            seat->environment.insert("KM_AGENT_LOCK_DELAY_MS", QString::number(delayMs));
        }
    }
    int refused = 0;
    for (const char* version : {"2.0.0", "3.0.0", "4.0.0"}) {
        SCOPED_TRACE(version);
        Offer(*a_, version);
        Offer(*b_, version);
        const auto first = Start(*a_);
        const auto second = Start(*b_);
        first->Send(CMD_REQUEST_INSTALL);
        second->Send(CMD_REQUEST_INSTALL);
        const auto pressed = [&](const AgentProgram& agent) {
            return Logs(agent, "Engedély megadva");
        };
        ASSERT_TRUE(PumpUntil([&] {
            QProcess clickA;
            QProcess clickB;
            const QStringList click{"search",
                                    "--onlyvisible",
                                    "--name",
                                    "^KorMalva telep",
                                    "mousemove",
                                    "--window",
                                    "%1",
                                    QString::number(kButtonX),
                                    QString::number(kButtonY),
                                    "sleep",
                                    "0.1",
                                    "click",
                                    "1"};
            for (auto [tool, seat] : {std::pair{&clickA, a_}, std::pair{&clickB, b_}}) {
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                environment.insert("DISPLAY", seat->display->Name());
                tool->setProcessEnvironment(environment);
                tool->start("xdotool", click);
            }
            clickA.waitForFinished(10000);
            clickB.waitForFinished(10000);
            return pressed(*first) || pressed(*second);
        }));
        const auto ended = [&](const AgentProgram& agent) {
            return Logs(agent, kInstalledLine) ||
                   !Logged(agent).filter("ez a telepítés most nem indul").isEmpty();
        };
        ASSERT_TRUE(PumpUntil([&] {
            return (!pressed(*first) || ended(*first)) && (!pressed(*second) || ended(*second));
        })) << "A:\n"
            << Logged(*first).join('\n').toStdString() << "\nB:\n"
            << Logged(*second).join('\n').toStdString();
        for (const auto& [agent, seat] :
             {std::pair{first.get(), a_}, std::pair{second.get(), b_}}) {
            if (Logs(*agent, kInstalledLine)) {
                continue;
            }
            // Refused while the other installed, or not pressed in time: it installs now.
            refused += Logged(*agent).filter("ez a telepítés most nem indul").size();
            const qsizetype given = Logged(*agent).count("Engedély megadva");
            agent->Send(CMD_REQUEST_INSTALL);
            ASSERT_TRUE(PumpUntil([&] {
                seat->display->ClickIn("KorMalva telep", kButtonX, kButtonY);
                return Logged(*agent).count("Engedély megadva") > given;
            })) << Logged(*agent).join('\n').toStdString();
            ASSERT_TRUE(WaitForLine(*agent, kInstalledLine));
        }
        for (const auto& agent : {first.get(), second.get()}) {
            const QString log = Logged(*agent).join('\n');
            EXPECT_FALSE(log.contains("Permission denied")) << log.toStdString();
            EXPECT_FALSE(log.contains("nem vehető fel")) << log.toStdString();
            EXPECT_FALSE(log.contains("visszavonva")) << log.toStdString();
            EXPECT_FALSE(log.contains("rendezetlen")) << log.toStdString();
            EXPECT_FALSE(log.contains("Kormalva használatban van")) << log.toStdString();
            agent->Send(CMD_CLOSE);
            EXPECT_TRUE(agent->EndedCleanly());
        }
        ExpectProductIs(version);
    }
    std::cout << "[ measure ] refused while the other installed: " << refused << " of 3 rounds"
              << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Drives, BothPressTest,
    ::testing::Combine(::testing::Values(Drive::Local, Drive::Network), ::testing::Values(0, 300)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == Drive::Local ? "Local" : "Network") +
               (std::get<1>(info.param) > 0 ? "LockDelayed" : "");
    });

} // namespace
} // namespace km::test
