// The real KMletolto of two members of one group, each with an exe folder of its own, on one
// product folder whose drive root is closed to them: they install in turn, and one that is
// stopped or killed half way is waited for, never undone under its feet.
#include "agent_program.h"
#include "agent_test_support.h"
#include "shared/protocol.h"
#include "shared/text_file.h"
#include "support/accounts.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace km::test {
namespace {

void Write(const QString& path, const QByteArray& bytes, mode_t mode) {
    QDir().mkpath(QFileInfo(path).path());
    WriteBytes(path, bytes);
    ::chmod(QFile::encodeName(path).constData(), mode);
}

bool RunTool(const QString& program, const QStringList& arguments, const QString& folder = {}) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    return process.waitForFinished(kProgramWaitMs) && process.exitCode() == 0;
}

// One member's seat: its exe folder and runtime folder.
struct Seat {
    Member member;
    QString exe;
    QString runtime;
};

class SharedInstallProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = WhyAccountsCannotSwitch();
        if (!why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        if (!display_.Ready()) {
            GTEST_SKIP() << "Xvfb could not start";
        }
        base_ = QString::fromStdString(dir_.folder());
        ::chmod(dir_.path().c_str(), 0755);
        drive_ = base_ + "drive/";
        product_ = drive_ + "Kormalva/";
        web_ = base_ + "web/";
        QDir().mkpath(web_);
        server_ = std::make_unique<TestWebServer>(web_);
        // The drive root belongs to root alone; the product folder to the group.
        Write(product_ + "Kormalva", "#!/bin/sh\necho 1.0.0\n", 0775);
        Write(product_ + "adat/a.dat", "old a", 0664);
        Write(product_ + "Verzio.txt", "Kormalva Verzio=_1.0.0\r\n", 0664);
        ASSERT_TRUE(RunTool("chgrp", {"-R", QString::number(UnusedMember(0).shared), product_}));
        ASSERT_TRUE(RunTool("find", {product_, "-type", "d", "-exec", "chmod", "2775", "{}", "+"}));
        ::chmod(QFile::encodeName(drive_).constData(), 0755);
        for (const char* version : {"2.0.0", "3.0.0", "4.0.0"}) {
            Publish(version);
        }
        seats_ = {MakeSeat(0, "A"), MakeSeat(1, "B")};
    }

    Seat MakeSeat(int nth, const QString& name) {
        Seat seat{UnusedMember(nth), base_ + "exe" + name + "/", base_ + "run" + name};
        QDir().mkpath(seat.exe);
        QDir().mkpath(seat.runtime);
        WriteBytes(seat.exe + "KMkiado.pub", maker_.PublicKeyText().toLatin1());
        WriteTextLines(seat.exe + "KMfigyelo.ini",
                       {"[KMFIGYELO]", "FrissitoCim=" + server_->BaseUrl(),
                        "KormalvaKonyvtar=" + drive_, "KormalvaElozoVerzioMentese=van",
                        "Idozites=2", "[PROXY]", "ProxyKell=nincs"});
        const Account own{seat.member.uid, seat.member.primary};
        EXPECT_TRUE(
            RunTool("chown", {"-R", QStringLiteral("%1:%2").arg(own.uid).arg(own.gid), seat.exe}));
        EXPECT_TRUE(GiveTo(seat.runtime, own, 0700));
        return seat;
    }

    // Version V: the program, a changed data file and a folder of its own.
    void Publish(const QString& version) {
        const QString tree = base_ + "tree" + version + "/";
        Write(tree + "Kormalva", "#!/bin/sh\necho " + version.toLatin1() + "\n", 0755);
        Write(tree + "adat/a.dat", "a of " + version.toLatin1(), 0644);
        Write(tree + "v" + version + "/uj.dat", "new in " + version.toLatin1(), 0644);
        const QString archive = web_ + "Kormalva-" + version + ".zip";
        ASSERT_TRUE(RunTool("zip", {"-q", "-r", archive, "."}, tree));
        maker_.Sign(archive, "product", version);
        trees_.insert(version, TreeOf(tree));
        releases_.insert(version, releases_.size() + 1);
    }

    void Offer(const Seat& seat, const QString& version) {
        const QString archive = web_ + "Kormalva-" + version + ".zip";
        WriteTextLines(seat.exe + "Verzio.txt",
                       {"Kormalva Verzio=" + version,
                        "kormalva Cim=" + server_->BaseUrl() + QFileInfo(archive).fileName()});
        WriteBytes(seat.exe + "Verzio.txt.sig",
                   maker_.DescriptorRecordText(ReadBytes(seat.exe + "Verzio.txt"),
                                               releases_.value(version), {{"product", archive}}));
        RunTool("chown",
                {"-R", QStringLiteral("%1:%2").arg(seat.member.uid).arg(seat.member.primary),
                 seat.exe});
    }

    std::unique_ptr<AgentProgram> Start(const Seat& seat, const QString& pauseAt = {}) {
        auto agent = std::make_unique<AgentProgram>(seat.exe, seat.member, seat.runtime);
        agent->SetEnvironment("DISPLAY", display_.Name());
        agent->SetEnvironment("QT_QPA_PLATFORM", "xcb");
        if (!pauseAt.isEmpty()) {
            agent->SetEnvironment("KM_AGENT_PAUSE_AT", pauseAt);
        }
        const qsizetype earlier = agent->LogMessages().size();
        agent->Start({"rejtve2"});
        logStart_.insert(agent.get(), earlier);
        return agent;
    }

    // The log lines of this run of the agent (its exe folder's log holds earlier runs too).
    QStringList Logged(const AgentProgram& agent) const {
        return agent.LogMessages().mid(logStart_.value(&agent));
    }

    bool Logs(const AgentProgram& agent, const QString& line) const {
        return Logged(agent).contains(line);
    }

    // Asks for the install and presses the start button until the agent takes it.
    bool Press(AgentProgram& agent, int timeoutMs = kProgramWaitMs) {
        return PumpUntil(
            [&] {
                display_.ClickIn("KorMalva telep", kButtonX, kButtonY);
                return Logs(agent, "Engedély megadva");
            },
            timeoutMs);
    }

    // The product is exactly the version, every entry the group's, files group-writable.
    void ExpectProductIs(const QString& version) {
        QMap<QString, QString> found = TreeOf(product_);
        found.remove("Verzio.txt");
        for (const QString& earlier : trees_.keys()) {
            if (earlier < version) {
                for (const QString& path : trees_.value(earlier).keys()) {
                    if (path.startsWith("v" + earlier)) {
                        found.remove(path);
                    }
                }
            }
        }
        QMap<QString, QString> expected = trees_.value(version);
        for (QString& entry : expected) {
            // The group's read and write bits, run bits kept, folders set-group-ID.
            QStringList fields = entry.split(u' ');
            fields[1] = fields[0] == "folder" ? "2775" : fields[1] == "755" ? "775" : "664";
            entry = fields.join(u' ');
        }
        const auto lines = [](const QMap<QString, QString>& tree) {
            std::string text;
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                text += (it.key() + ": " + it.value().left(16) + "\n").toStdString();
            }
            return text;
        };
        EXPECT_EQ(lines(found), lines(expected));
        QDirIterator it(product_, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            struct stat info {};
            ::lstat(QFile::encodeName(it.next()).constData(), &info);
            EXPECT_EQ(info.st_gid, seats_[0].member.shared) << it.filePath().toStdString();
        }
    }

    TempDir dir_;
    PrivateDisplay display_;
    QString base_;
    QString drive_;
    QString product_;
    QString web_;
    TestMaker maker_;
    std::unique_ptr<TestWebServer> server_;
    QMap<QString, QMap<QString, QString>> trees_;
    QMap<QString, int> releases_;
    QMap<const AgentProgram*, qsizetype> logStart_;
    std::vector<Seat> seats_;
};

TEST_F(SharedInstallProcessTest, MembersInstallInTurn) {
    const struct {
        int seat;
        const char* version;
    } turns[] = {{0, "2.0.0"}, {1, "3.0.0"}, {0, "4.0.0"}};
    for (const auto& turn : turns) {
        SCOPED_TRACE(turn.version);
        const Seat& seat = seats_[turn.seat];
        Offer(seat, turn.version);
        const auto agent = Start(seat);
        agent->Send(CMD_REQUEST_INSTALL);
        ASSERT_TRUE(Press(*agent)) << Logged(*agent).join('\n').toStdString();
        ASSERT_TRUE(PumpUntil([&] { return Logs(*agent, "Telepítés sikeresen befejeződött"); }))
            << Logged(*agent).join('\n').toStdString();
        agent->Send(CMD_CLOSE);
        EXPECT_TRUE(agent->EndedCleanly());
        ExpectProductIs(turn.version);
        EXPECT_EQ(QDir(drive_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"Kormalva"});
    }
}

// A is stopped half way through moving files. B starts (its recovery leaves A's journal
// alone), runs a download-only (no backup, still done) and asks to install: its button stays
// off while A lives. A then finishes, or is killed and B undoes its run; B installs.
TEST_F(SharedInstallProcessTest, AMemberHalfWayIsWaitedFor) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "A killed" : "A goes on");
        Offer(seats_[0], "2.0.0");
        const auto first = Start(seats_[0], "swap:2");
        first->Send(CMD_REQUEST_INSTALL);
        ASSERT_TRUE(Press(*first));
        ASSERT_TRUE(first->WaitUntilStopped());

        Offer(seats_[1], killed ? "4.0.0" : "3.0.0");
        const auto second = Start(seats_[1]);
        second->Send(CMD_DOWNLOAD_PRODUCT);
        ASSERT_TRUE(PumpUntil([&] { return Logs(*second, "Letöltés sikeresen befejeződött"); }))
            << Logged(*second).join('\n').toStdString();
        second->Send(CMD_REQUEST_INSTALL);
        EXPECT_FALSE(Press(*second, 5000)) << "the start button was on while A installed";
        const QStringList waited = Logged(*second);
        EXPECT_EQ(waited.filter("visszavonva").size(), 0);

        if (killed) {
            first->KillHard();
        } else {
            first->Continue();
            ASSERT_TRUE(
                PumpUntil([&] { return Logs(*first, "Telepítés sikeresen befejeződött"); }));
            first->Send(CMD_CLOSE);
            EXPECT_TRUE(first->EndedCleanly());
            ExpectProductIs("2.0.0");
        }
        ASSERT_TRUE(Press(*second));
        ASSERT_TRUE(PumpUntil([&] { return Logs(*second, "Telepítés sikeresen befejeződött"); }))
            << Logged(*second).join('\n').toStdString();
        EXPECT_EQ(Logged(*second).filter("Egy megszakadt telepítés visszavonva").size(),
                  killed ? 1 : 0);
        second->Send(CMD_CLOSE);
        EXPECT_TRUE(second->EndedCleanly());
        ExpectProductIs(killed ? "4.0.0" : "3.0.0");
    }
}

} // namespace
} // namespace km::test
