// The replacement of the agent's executable by a watcher that runs as an ordinary account in
// a shared installation: the exe folder belongs to another account and is writable through a
// shared group.
#include "watcher_fixture.h"

#include "shared/keys.h"
#include "shared/protocol.h"
#include "support/accounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace km::test {
namespace {

struct ReplacementRow {
    const char* name;
    bool oldAgentStillRuns;
    int inUseWaits;
};

class OrdinaryAccountReplacementTest : public WatcherTest,
                                       public ::testing::WithParamInterface<ReplacementRow> {
protected:
    void SetUp() override {
        const QString why = WhyAccountsCannotSwitch();
        if (!why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        WriteCachedDescriptor({QStringLiteral("Letolto Verzio=1.1.0")});
        target_ = exeFolder() + kAgentExe;
        // The old agent is the stand-in program, so that it can run under the other account.
        ASSERT_TRUE(QFile::copy(QStringLiteral(KM_BIN_DIR "/kormalva-standin"), target_));
        source_ = exeFolder() + QStringLiteral("Archiv/LE1.1.0/") + kAgentExe;
        QDir().mkpath(QFileInfo(source_).path());
        QFile file(source_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho new agent\n");
    }

    void TearDown() override {
        oldAgent_.kill();
        oldAgent_.waitForFinished();
    }

    const Account prober_ = UnusedAccount(0);
    const Account other_ = UnusedAccount(1);
    QString target_;
    QString source_;
    QProcess oldAgent_;
};

TEST_P(OrdinaryAccountReplacementTest, WaitsOnlyWhileTheOldAgentRuns) {
    WriteEstablishedSettings();
    WriteSetting(kKeyUjLetolto, kYes);
    Start(kArgHidden);
    channel.existing.insert(kAgentCaption);
    channel.commands.clear();
    clock.sleeps.clear();
    dialogs.clear();
    ASSERT_TRUE(GiveTo(exeFolder(), other_, 02775));
    ASSERT_TRUE(GiveTo(target_, other_, 0775));
    ASSERT_TRUE(GiveTo(settingsPath(), other_, 0664));
    if (GetParam().oldAgentStillRuns) {
        ASSERT_TRUE(StartAs(oldAgent_, other_, target_, {QStringLiteral("60")}));
    }
    {
        ActingAs ordinary(prober_);
        ASSERT_TRUE(ordinary.ok());
        Core().HandleStatus(ST_AGENT_FETCHED);
    }
    EXPECT_TRUE(dialogs.calls().isEmpty()) << dialogs.calls().value(0).text.toStdString();
    EXPECT_EQ(clock.sleeps.count(1000), GetParam().inUseWaits);
    EXPECT_EQ(ReadBytes(target_), ReadBytes(source_));
    EXPECT_TRUE(QFileInfo(target_).isExecutable());
    EXPECT_EQ(Setting(kKeyUjLetolto), kNo);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OrdinaryAccountReplacementTest,
    ::testing::Values(ReplacementRow{"IdleAgentOfAnotherAccount", false, 0},
                      // Renaming over a running executable works; the wait only gives it time.
                      ReplacementRow{"OldAgentStillRunningUnderAnotherAccount", true, 10}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace km::test
