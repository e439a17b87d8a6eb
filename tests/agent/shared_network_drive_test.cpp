// Two computers on one sshfs product drive, each with a mount of its own: sshfs keeps record
// locks on the machine that takes them, so the install lock's owner record with its heartbeat
// is what keeps the two agents apart. Computer A is a machine of its own name (its agent runs
// in a UTS namespace), B is this one.
#include "agent/journal_place.h"
#include "shared/protocol.h"
#include "shared_seats.h"
#include "support/network_drive.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace km::test {
namespace {

const QString kComputerA = QStringLiteral("gep-a");

// Whether a record lock on the file is seen through this path.
bool RecordLockSeen(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool seen = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return seen;
}

class SshfsSeatsTest : public SharedSeatsTest {
protected:
    void SetUp() override {
        SharedSeatsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const QString atA = base_ + "gepA/";
        const QString atB = base_ + "gepB/";
        network_ = std::make_unique<SshfsDrive>(drive_, base_ + "ssh/", QStringList{atA, atB});
        if (!network_->Refusal().isEmpty()) {
            GTEST_SKIP() << network_->Refusal().toStdString();
        }
        ASSERT_TRUE(network_->Mounted());
        modesOnServer_ = false;
        AddSeat("A", atA).host = kComputerA;
        AddSeat("B", atB);
    }

    std::unique_ptr<SshfsDrive> network_;
};

TEST_F(SshfsSeatsTest, ComputersInstallInTurn) {
    const struct {
        int seat;
        const char* version;
    } turns[] = {{0, "2.0.0"}, {1, "3.0.0"}, {0, "4.0.0"}};
    for (const auto& turn : turns) {
        InstallInTurn(*seats_[turn.seat], turn.version);
        EXPECT_EQ(QDir(drive_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"Kormalva"});
    }
}

// A is stopped half way through moving files; its record lock is seen through its own mount
// only. B starts (its recovery leaves A's journal alone), runs a download-only (no backup,
// still done) and asks to install: its button stays off while A's owner record counts as
// alive. A then finishes, or is killed: its heartbeat stands still, and B undoes its run once
// A counts as dead, then installs.
TEST_F(SshfsSeatsTest, AComputerHalfWayIsWaitedFor) {
    const Seat& a = *seats_[0];
    const Seat& b = *seats_[1];
    const JournalPlace place(product_);
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "A killed" : "A goes on");
        Offer(a, "2.0.0");
        const auto first = Start(a, "swap:2");
        first->Send(CMD_REQUEST_INSTALL);
        ASSERT_TRUE(Press(a, *first));
        ASSERT_TRUE(first->WaitUntilStopped());
        // The drive root is closed to the members: the journal lies inside the product folder.
        EXPECT_EQ(place.Existing(), place.Inside());
        const QString lockBelow =
            QStringLiteral("Kormalva/") + JournalPlace::kHiddenFolder + "/zar";
        EXPECT_TRUE(RecordLockSeen(a.drive + lockBelow));
        EXPECT_FALSE(RecordLockSeen(b.drive + lockBelow));

        Offer(b, killed ? "4.0.0" : "3.0.0");
        const auto second = Start(b);
        second->Send(CMD_DOWNLOAD_PRODUCT);
        ASSERT_TRUE(WaitForLine(*second, "Letöltés sikeresen befejeződött"));
        const QString owner = kComputerA + ", ";
        EXPECT_EQ(Logged(*second).filter("a telepítési naplóját nem bántjuk: " + owner).size(), 1);
        EXPECT_EQ(Logged(*second).filter("mentés most nem készül: " + owner).size(), 1);
        second->Send(CMD_REQUEST_INSTALL);
        EXPECT_FALSE(Press(b, *second, 4000)) << "the start button was on while A installed";

        if (killed) {
            first->KillHard();
        } else {
            first->Continue();
            ASSERT_TRUE(WaitForLine(*first, "Telepítés sikeresen befejeződött"));
            first->Send(CMD_CLOSE);
            EXPECT_TRUE(first->EndedCleanly());
            ExpectProductIs("2.0.0");
        }
        EXPECT_EQ(Logged(*second).filter("visszavonva").size(), 0);
        ASSERT_TRUE(Press(b, *second));
        ASSERT_TRUE(WaitForLine(*second, "Telepítés sikeresen befejeződött"));
        EXPECT_EQ(Logged(*second).filter("Egy megszakadt telepítés visszavonva").size(),
                  killed ? 1 : 0);
        second->Send(CMD_CLOSE);
        EXPECT_TRUE(second->EndedCleanly());
        ExpectProductIs(killed ? "4.0.0" : "3.0.0");
    }
}

} // namespace
} // namespace km::test
