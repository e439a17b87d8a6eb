// The real KMletolto of two members of one group, each with an exe folder and a display of its
// own, on one product folder whose drive root is closed to them: they install in turn, and one
// that is stopped or killed half way is waited for, never undone under its feet.
#include "shared/protocol.h"
#include "shared_seats.h"

#include <QDir>

#include <gtest/gtest.h>

namespace km::test {
namespace {

TEST_F(SharedSeatsTest, MembersInstallInTurn) {
    const Seat& a = AddSeat("A");
    const Seat& b = AddSeat("B");
    InstallInTurn(a, "2.0.0");
    InstallInTurn(b, "3.0.0");
    InstallInTurn(a, "4.0.0");
    EXPECT_EQ(QDir(drive_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Kormalva"});
}

// A is stopped half way through moving files. B starts (its recovery leaves A's journal
// alone), runs a download-only (no backup, still done) and asks to install: its button stays
// off while A lives. A then finishes, or is killed and B undoes its run; B installs.
class HalfWayMemberTest : public SharedSeatsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HalfWayMemberTest, IsWaitedFor) {
    const bool killed = GetParam();
    const Seat& a = AddSeat("A");
    const Seat& b = AddSeat("B");
    Offer(a, "2.0.0");
    const auto first = Start(a, "swap:2");
    first->Send(CMD_REQUEST_INSTALL);
    ASSERT_TRUE(Press(a, *first));
    ASSERT_TRUE(first->WaitUntilStopped());

    Offer(b, "3.0.0");
    const auto second = Start(b);
    second->Send(CMD_DOWNLOAD_PRODUCT);
    ASSERT_TRUE(WaitForLine(*second, "Letöltés sikeresen befejeződött"));
    second->Send(CMD_REQUEST_INSTALL);
    EXPECT_FALSE(Press(b, *second, 5000)) << "the start button was on while A installed";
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
    ASSERT_TRUE(Press(b, *second)) << Logged(*second).join('\n').toStdString();
    ASSERT_TRUE(WaitForLine(*second, "Telepítés sikeresen befejeződött"));
    EXPECT_EQ(Logged(*second).filter("Egy megszakadt telepítés visszavonva").size(),
              killed ? 1 : 0);
    second->Send(CMD_CLOSE);
    EXPECT_TRUE(second->EndedCleanly());
    ExpectProductIs("3.0.0");
}

INSTANTIATE_TEST_SUITE_P(A, HalfWayMemberTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Killed" : "GoesOn"; });

} // namespace
} // namespace km::test
