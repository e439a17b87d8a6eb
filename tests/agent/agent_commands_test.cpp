/*
 * Tests how the agent handles the watcher's numeric commands and how it keeps its log. Each test
 * sets up settings or files, starts the agent through AgentFixture and sends a code to
 * WMAgentCommand or calls a timer or destroy handler. It then checks what the fake view, status
 * channel, dialogs and log recorded. Settings are written before StartAgent, but the settings-file
 * test shows that a command also reads the file again.
 */
#include "agent/log_file.h"
#include "agent_fixture.h"
#include "shared/dates.h"
#include "shared/protocol.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace km::test {
namespace {

using CommandTest = AgentFixture;

// One poll case: the Idozites setting text and the poll timer interval in milliseconds that it
// should give.
struct PollCase {
    const char* idozites;
    int intervalMs;
};

class PollIntervalTest : public AgentFixture, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollIntervalTest, FollowsIdozitesWithTwoSecondsAtLeast) {
    settings_["Idozites"] = QString::fromLatin1(GetParam().idozites);
    StartAgent("rejtve2");
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    EXPECT_EQ(view_.timer2IntervalMs, GetParam().intervalMs);
    EXPECT_TRUE(view_.timer2Enabled);
}

// Each value at or below 1, and each unparsable value including the empty text, gives the 2000 ms
// floor. "10" gives 10000, so a valid value is multiplied by 1000.
INSTANTIATE_TEST_SUITE_P(Values, PollIntervalTest,
                         ::testing::Values(PollCase{"1", 2000}, PollCase{"0", 2000},
                                           PollCase{"-5", 2000}, PollCase{"abc", 2000},
                                           PollCase{"", 2000}, PollCase{"10", 10000}));

TEST_F(CommandTest, RequestInstallShowsThePermissionWindow) {
    StartAgent("rejtve2");
    EXPECT_FALSE(view_.visible);
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    EXPECT_TRUE(view_.visible);
    EXPECT_TRUE(view_.buttonVisible);
    EXPECT_TRUE(view_.buttonEnabled) << "no Kormalva executable counts as not in use";
    EXPECT_EQ(view_.label, "Jelenleg senki nem használja a KorMalva programot. A telepítés során "
                           "senki sem léphet be! Nyomja meg a 'Telepítés indítása' gombot.");
    EXPECT_EQ(LogMessages().last(), "Telepítési engedély kérése...");
    // When the product is usable, a request for install shows the window but sends no status.
    EXPECT_TRUE(channel_.statuses.isEmpty());
}

TEST_F(CommandTest, WithoutProductFolderEveryPollRefusesAndReports) {
    settings_["KormalvaKonyvtar"] = "nincs";
    StartAgent("rejtve2");
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    // The request and the poll each report the missing folder, so two equal statuses are expected.
    agent_->Timer2Timer();
    EXPECT_EQ(channel_.statuses, QList<int>({ST_NO_PRODUCT_FOLDER, ST_NO_PRODUCT_FOLDER}));
    EXPECT_FALSE(view_.buttonEnabled);
    EXPECT_TRUE(view_.label.startsWith("Ezen a gépen nincs elérhető KorMalva Könyvtár!"));
    EXPECT_TRUE(view_.visible);
}

// CMD_CLOSE_IF_HIDDEN and CMD_NO_UPDATE close only a hidden window, while CMD_CLOSE closes a
// visible one as well.
TEST_F(CommandTest, CloseCommandsCloseOnlyAHiddenWindow) {
    StartAgent();
    view_.visible = true;
    agent_->WMAgentCommand(CMD_CLOSE_IF_HIDDEN);
    agent_->WMAgentCommand(CMD_NO_UPDATE);
    EXPECT_FALSE(view_.closed);
    EXPECT_EQ(LogMessages().last(), "Nincs új verzió");
    view_.visible = false;
    agent_->WMAgentCommand(CMD_NO_UPDATE);
    EXPECT_TRUE(view_.closed);
    view_.closed = false;
    view_.visible = true;
    agent_->WMAgentCommand(CMD_CLOSE);
    EXPECT_TRUE(view_.closed);
}

TEST_F(CommandTest, ShowPassAndUnknownCodes) {
    StartAgent("rejtve2");
    // Unknown codes do nothing: the window stays hidden and no dialog opens.
    agent_->WMAgentCommand(100);
    agent_->WMAgentCommand(112);
    EXPECT_FALSE(view_.visible);
    EXPECT_TRUE(dialogs_.calls().isEmpty());
    agent_->WMAgentCommand(CMD_PASS);
    EXPECT_EQ(dialogs_.texts(ScriptedDialogs::Kind::Message), QList<QString>{"Passz"});
    agent_->WMAgentCommand(CMD_SHOW);
    EXPECT_TRUE(view_.visible);
    // Pass and show write no log line, so the start line stays the only one.
    EXPECT_EQ(LogMessages(), QStringList{"Letöltő indul"});
}

TEST_F(CommandTest, SettingsFileMissingShowsTheErrorBoxAndSkipsTheCommand) {
    StartAgent("rejtve2");
    // The file is removed after start, so the request itself finds it missing and stops before the
    // poll timer starts.
    QFile::remove(exe_ + "KMfigyelo.ini");
    agent_->WMAgentCommand(CMD_REQUEST_INSTALL);
    EXPECT_EQ(dialogs_.texts(ScriptedDialogs::Kind::Error).size(), 1);
    EXPECT_FALSE(view_.timer2Enabled);
}

TEST_F(CommandTest, LogIsAppendedRunAfterRunWithTheEndLines) {
    StartAgent();
    agent_->FormDestroy();
    // Destroying the agent makes the second start append to the same log file.
    agent_.reset();
    clock_.now = QDateTime(QDate(2024, 3, 6), QTime(0, 0, 0));
    StartAgent();
    agent_->FormDestroy();
    // Each run ends with a line of 26 asterisks and an empty line.
    const QString separator(26, u'*');
    EXPECT_EQ(LogMessages(), QStringList({"Letöltő indul", "Letöltő kilép", separator, "",
                                          "Letöltő indul", "Letöltő kilép", separator, ""}));
    const QStringList lines = ReadCp1250Lines(exe_ + "Archiv/Logolas.log");
    EXPECT_EQ(lines.first(),
              DateTimeText(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9))) + ": Letöltő indul");
    // The empty end line still carries a timestamp, and at midnight its text must not show
    // "00:00".
    EXPECT_EQ(lines.last(), DateTimeText(clock_.now) + ": ");
    EXPECT_FALSE(lines.last().contains("00:00"));
    // The file holds Windows-1250 bytes with CRLF line ends.
    EXPECT_TRUE(ReadBytes(exe_ + "Archiv/Logolas.log").contains("Let\xf6lt\xf5 indul\r\n"));
}

// Agents of other accounts of the exe folder write the same log: a writer that holds it open
// stops nobody, and the lines of both stay whole.
TEST_F(CommandTest, AnotherWriterOfTheLogStopsNobody) {
    WriteSettings();
    QDir().mkpath(exe_ + "Archiv");
    // This writer keeps the log open while the agent starts, and its lines must appear around the
    // agent's line unbroken.
    LogFile other(exe_ + "Archiv/Logolas.log");
    other.WriteLine("masik fiok: indul");
    StartAgent("Automata");
    other.WriteLine("masik fiok: kilep");
    EXPECT_TRUE(dialogs_.texts(ScriptedDialogs::Kind::Error).isEmpty());
    EXPECT_TRUE(view_.timer1Enabled);
    EXPECT_EQ(ReadCp1250Lines(exe_ + "Archiv/Logolas.log"),
              QStringList({"masik fiok: indul", DateTimeText(clock_.now) + ": Letöltő indul",
                           "masik fiok: kilep"}));
}

TEST_F(CommandTest, MissingFoldersAreMadeAtStartAndLaterOnesLogged) {
    StartAgent();
    EXPECT_TRUE(QDir(exe_ + "Archiv/ElozoMentes").exists());
    EXPECT_EQ(LogMessages(), QStringList{"Letöltő indul"});
    // EnsureFolder returns the path with a trailing slash. It logs a creation only after start;
    // folders made during start add no line.
    EXPECT_EQ(agent_->EnsureFolder(exe_, "Uj"), exe_ + "Uj/");
    EXPECT_EQ(LogMessages().last(), "Könyvtár létrehozva - " + exe_ + "Uj/");
}

} // namespace
} // namespace km::test
