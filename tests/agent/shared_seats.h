#pragma once

#include "agent_program.h"
#include "agent_test_support.h"
#include "support/accounts.h"
#include "support/temp_dir.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace km::test {

// One member's seat at a shared install: its exe folder and runtime folder, and a display of
// its own (a click never lands in another member's window).
struct Seat {
    Member member;
    QString exe;
    QString runtime;
    std::unique_ptr<PrivateDisplay> display;
    // When set, the member's agent runs under this host name, as on another computer.
    QString hostName;
    // Added to the environment of the member's agent.
    QMap<QString, QString> environment;
};

class ExfatStick;

// Members of one group, each with an exe folder of its own, running the real KMletolto on one
// product folder (version 1.0.0, the group's, set-group-ID folders) whose drive root is
// closed to them. Versions 2.0.0, 3.0.0 and 4.0.0 are published, each with the program, a
// changed data file and a folder of its own. Skipped where accounts cannot be switched.
class SharedSeatsTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The seat of the next member; settings: lines added to its section of KMfigyelo.ini;
    // drive: where the member reaches the product drive (drive_ when empty).
    Seat& AddSeat(const QString& name, const QStringList& settings = {}, const QString& drive = {});
    // The seat's cached descriptor and its accepted record offer the version.
    void Offer(const Seat& seat, const QString& version);
    // Starts the seat's agent (hidden unless the arguments say otherwise), paused at the
    // install step when pauseAt is given.
    std::unique_ptr<AgentProgram> Start(const Seat& seat, const QString& pauseAt = {},
                                        const QStringList& arguments = {"rejtve2"});
    // The log lines of this run of the agent (its exe folder's log holds earlier runs too).
    QStringList Logged(const AgentProgram& agent) const;
    bool Logs(const AgentProgram& agent, const QString& line) const;
    // Waits until this run has logged the line; false (the run's log printed) when not.
    bool WaitForLine(const AgentProgram& agent, const QString& line,
                     int timeoutMs = kProgramWaitMs) const;
    // Presses the start button until the agent takes it.
    bool Press(const Seat& seat, const AgentProgram& agent, int timeoutMs = kProgramWaitMs) const;
    // The whole install of the version by the seat's agent, which ends cleanly.
    void InstallInTurn(const Seat& seat, const QString& version);
    // The product is exactly the version (files of earlier versions' own folders aside), every
    // entry the group's, files group-writable with their run bits, folders set-group-ID.
    void ExpectProductIs(const QString& version) const;
    // Mounts an exFAT stick of the group (16 MiB unless given) at stickFolder_; false, the
    // case skipped, where the machine has none.
    bool MountStick(qint64 bytes = 16 << 20);

    TempDir dir_;
    QString base_;
    // The product drive and the product folder on it.
    QString drive_;
    QString product_;
    QString web_;
    TestMaker maker_;
    std::unique_ptr<TestWebServer> server_;
    QMap<QString, QMap<QString, QString>> trees_;
    QMap<QString, int> releases_;
    mutable QMap<const AgentProgram*, qsizetype> logStart_;
    std::vector<std::unique_ptr<Seat>> seats_;
    QString stickFolder_;
    std::unique_ptr<ExfatStick> stick_;

private:
    void Publish(const QString& version);
};

// The names in a ZIP archive, folders without their trailing '/', as Info-ZIP lists them.
QStringList ArchiveNames(const QString& archive);

// An image formatted with mkfs.exfat on a loop device, mounted with exfat-fuse: a USB stick
// without hard links, owners or Unix modes, whose entries belong to the group and are writable
// for it. Unmounted and its loop device freed when destroyed. Needs root.
class ExfatStick {
public:
    ExfatStick(const QString& image, const QString& mountPoint, qint64 bytes, gid_t group);
    ~ExfatStick();
    ExfatStick(const ExfatStick&) = delete;
    ExfatStick& operator=(const ExfatStick&) = delete;
    // Empty once mounted, else why not (the case is skipped).
    const QString& Refusal() const { return refusal_; }

private:
    QString mountPoint_;
    QString device_;
    QString refusal_;
};

} // namespace km::test
