// The permission poll as an ordinary account in a shared installation: the product folder
// belongs to another account and is writable through a shared group.
#include "agent_fixture.h"
#include "shared/protocol.h"
#include "support/accounts.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace km::test {
namespace {

// What runs while the ordinary account polls.
enum class Product { Idle, RunByOtherAccount, HeldOpenByOwnProcess, HeldOpenByOtherAccount };

struct PollRow {
    const char* name;
    Product product;
    bool startEnabled;
};

class OrdinaryAccountPollTest : public AgentFixture, public ::testing::WithParamInterface<PollRow> {
protected:
    void SetUp() override {
        const QString why = WhyAccountsCannotSwitch();
        if (!why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        // The product is the stand-in that keeps the in-use convention when it runs.
        QFile::remove(product_ + "Kormalva");
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(KM_BIN_DIR "/kormalva-standin"), product_ + "Kormalva"));
        ASSERT_TRUE(GiveTo(product_, other_, 02775));
        ASSERT_TRUE(GiveTo(product_ + "Kormalva", other_, 0775));
        for (const QString& folder : {exe_, drive_}) {
            ASSERT_TRUE(GiveTo(folder, {0, 0}, 0755));
        }
    }

    void TearDown() override {
        holder_.kill();
        holder_.waitForFinished();
    }

    // Starts what the row says.
    void Arrange() {
        const QString path = product_ + "Kormalva";
        switch (GetParam().product) {
        case Product::Idle:
            return;
        case Product::RunByOtherAccount:
            ASSERT_TRUE(StartAs(holder_, other_, path, {QStringLiteral("60")}));
            break;
        case Product::HeldOpenByOwnProcess:
        case Product::HeldOpenByOtherAccount:
            holder_.setStandardInputFile(path);
            ASSERT_TRUE(StartAs(
                holder_, GetParam().product == Product::HeldOpenByOwnProcess ? prober_ : other_,
                QStringLiteral("sleep"), {QStringLiteral("60")}));
            break;
        }
    }

    const Account prober_ = UnusedAccount(0);
    const Account other_ = UnusedAccount(1);
    QProcess holder_;
};

TEST_P(OrdinaryAccountPollTest, EnablesTheStartButtonOnlyForAProductNobodyUses) {
    StartAgent("rejtve2");
    Arrange();
    {
        ActingAs ordinary(prober_);
        ASSERT_TRUE(ordinary.ok());
        agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
        agent_->Timer2Timer();
    }
    EXPECT_TRUE(dialogs_.calls().isEmpty());
    EXPECT_EQ(view_.buttonEnabled, GetParam().startEnabled);
    EXPECT_TRUE(view_.label.startsWith(GetParam().startEnabled ? "Jelenleg senki nem használja"
                                                               : "Jelenleg valaki használja"))
        << view_.label.toStdString();
    EXPECT_TRUE(channel_.statuses.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OrdinaryAccountPollTest,
    ::testing::Values(PollRow{"IdleProductOfAnotherAccount", Product::Idle, true},
                      PollRow{"ProductRunByAnotherAccount", Product::RunByOtherAccount, false},
                      PollRow{"ProductHeldOpenByOwnProcess", Product::HeldOpenByOwnProcess, false},
                      // Another account's descriptors are hidden from an ordinary account; the
                      // product itself keeps the lock convention, a plain reader does not.
                      PollRow{"ProductHeldOpenByAnotherAccount", Product::HeldOpenByOtherAccount,
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
