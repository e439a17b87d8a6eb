// Notifications: balloons and their click, message boxes where balloons are not available,
// and the tray menu.
#include "watcher_fixture.h"

#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/start_arguments.h"

#include <QAction>
#include <QMenu>

namespace km::test {
namespace {

using Call = ScriptedDialogs::Call;
using Kind = ScriptedDialogs::Kind;

// Text of the product-news item in mode "3"; the balloon and the confirmation box below both carry
// it.
const QString kProductNews = QStringLiteral("Itt az új KorMalva, telepíthetem?");

// Base for the notification tests; each one starts a watcher with "auto" and then reads the
// scripted tray, dialogs and channel.
class NotifyTest : public WatcherTest {
protected:
    // A watcher with the given flags pending, started so that it takes them up.
    TForm1& StartWithPending(const QString& mode, const QStringList& flags) {
        WriteEstablishedSettings();
        WriteSetting(kKeyUzemMod, mode);
        // The product folder points at a fresh product drive whose descriptor gives version 3.0.0,
        // so the product-news item has an installed product to refer to.
        WriteSetting(kKeyKormalvaKonyvtar,
                     AddProductDrive({QStringLiteral("Kormalva Verzio=3.0.0")}));
        // Each pending flag is set to kYes, and the watcher takes up one item per flag as it
        // starts.
        for (const QString& flag : flags) {
            WriteSetting(flag, kYes);
        }
        // With the agent window marked as existing, commands go straight over the scripted channel
        // and are recorded in channel.commands.
        channel.existing.insert(kAgentCaption);
        return Start(kArgAuto);
    }
};

// One balloon click per mode: the commands the click must send, and the value of the new-version
// flag afterwards.
struct ClickCase {
    const char* mode;
    QList<int> commands;
    QString newVersionAfter;
};

class BalloonClickTest : public NotifyTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(BalloonClickTest, ProductNewsClickActsByMode) {
    const ClickCase& c = GetParam();
    StartWithPending(QString::fromLatin1(c.mode), {kKeyUjVerzio});

    tray.ClickBalloon();

    EXPECT_EQ(channel.commands, c.commands);
    EXPECT_EQ(Setting(kKeyUjVerzio), c.newVersionAfter);
    EXPECT_TRUE(dialogs.calls().isEmpty());
}

// Mode "1" clears the flag and sends nothing, "2" asks for the download, "3" asks for the install,
// and "0" neither sends nor clears; "2" and "3" leave the flag set.
INSTANTIATE_TEST_SUITE_P(Modes, BalloonClickTest,
                         ::testing::Values(ClickCase{"1", {}, kNo},
                                           ClickCase{"2", {CMD_DOWNLOAD_PRODUCT}, kYes},
                                           ClickCase{"3", {CMD_REQUEST_INSTALL}, kYes},
                                           ClickCase{"0", {}, kYes}),
                         [](const auto& info) { return std::string("Mode") + info.param.mode; });

TEST_F(NotifyTest, ProductNewsTextFollowsTheMode) {
    StartWithPending(QStringLiteral("2"), {kKeyUjVerzio});
    // In mode "2" the balloon offers to download into Archiv/ under the program folder, with a
    // warning icon and tray icon 1.
    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].title, QStringLiteral("KorMalva verzió frissítés 3.1.0"));
    EXPECT_EQ(tray.balloons[0].text, QStringLiteral("Új KorMalva verzió érkezett letölthetem a ") +
                                         exeFolder() + QStringLiteral("Archiv/ könyvtárba?"));
    EXPECT_EQ(tray.balloons[0].icon, BalloonIcon::Warning);
    EXPECT_EQ(tray.iconIndex, 1);
}

TEST_F(NotifyTest, MessageClickClearsTheMessageAndShowsTheNextItem) {
    // The message item comes first, and the product news follows only after its click.
    StartWithPending(QStringLiteral("3"), {kKeyUjUzenet, kKeyUjVerzio});
    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].title, QStringLiteral("KorMalva információ"));

    tray.ClickBalloon();

    // The message flag is cleared by its click, before the next item shows.
    EXPECT_EQ(Setting(kKeyUjUzenet), kNo);
    ASSERT_EQ(tray.balloons.size(), 2);
    EXPECT_EQ(tray.balloons[1].text, kProductNews);
    EXPECT_TRUE(channel.commands.isEmpty());

    // In mode "3" the click on the product-news balloon asks for the install.
    tray.ClickBalloon();
    EXPECT_EQ(channel.commands, QList<int>{CMD_REQUEST_INSTALL});
}

TEST_F(NotifyTest, WithoutBalloonsTheMessageBoxClearsTheFlagAndTheNextItemFollows) {
    // Without balloons each item becomes a box in turn: the message as a plain box, then the
    // product news as a confirmation, answered yes here.
    tray.supportsMessages = false;
    dialogs.AnswerConfirms({true});

    StartWithPending(QStringLiteral("3"), {kKeyUjUzenet, kKeyUjVerzio});

    EXPECT_EQ(dialogs.calls(), (QList<Call>{{Kind::Message, QStringLiteral("Jó napot!")},
                                            {Kind::Confirm, kProductNews}}));
    EXPECT_TRUE(tray.balloons.isEmpty());
    EXPECT_EQ(Setting(kKeyUjUzenet), kNo);
    // The message box clears its flag, but the confirmation only sends the install request and
    // leaves the new-version flag set.
    EXPECT_EQ(Setting(kKeyUjVerzio), kYes);
    EXPECT_EQ(channel.commands, QList<int>{CMD_REQUEST_INSTALL});
}

TEST_F(NotifyTest, BalloonsSwitchedOffGiveAConfirmationThatAsksForTheInstallInAnyMode) {
    WriteEstablishedSettings();
    // With balloons switched off by setting, the confirmation points to the web site instead of
    // giving the mode's text, and a yes still asks for the install.
    WriteSetting(kKeyLuffiKell, kNo);
    WriteSetting(kKeyUjVerzio, kYes);
    channel.existing.insert(kAgentCaption);
    dialogs.AnswerConfirms({true});

    Start(kArgAuto);

    EXPECT_EQ(dialogs.calls(),
              (QList<Call>{{Kind::Confirm, QStringLiteral("Új KorMalva verzió érkezett nézze meg a "
                                                          "http://www.example.hu honlapon!")}}));
    EXPECT_TRUE(tray.balloons.isEmpty());
    EXPECT_EQ(channel.commands, QList<int>{CMD_REQUEST_INSTALL});
}

TEST_F(NotifyTest, ConfirmationAnsweredNoDoesNothing) {
    tray.supportsMessages = false;
    dialogs.AnswerConfirms({false});
    StartWithPending(QStringLiteral("3"), {kKeyUjVerzio});
    EXPECT_EQ(dialogs.texts(Kind::Confirm), QList<QString>{kProductNews});
    EXPECT_TRUE(channel.commands.isEmpty());
    EXPECT_EQ(Setting(kKeyUjVerzio), kYes);
}

TEST_F(NotifyTest, ReportsWithoutBalloonsAreMessageBoxes) {
    tray.supportsMessages = false;
    StartWithPending(QStringLiteral("1"), {});
    // The install-failure report becomes a message box, but the Notify call with kind 3 adds no
    // box, so only one call is recorded.
    Core().HandleStatus(ST_INSTALL_FAILED);
    Core().Notify(QStringLiteral("cím"), QStringLiteral("semmi"), static_cast<NotificationKind>(3));
    EXPECT_EQ(dialogs.calls(),
              (QList<Call>{{Kind::Message, QStringLiteral("Nem sikerült a Kormalva telepítése")}}));
}

TEST_F(NotifyTest, BalloonIsCutToWhatTheShellShows) {
    StartWithPending(QStringLiteral("1"), {});
    // The title is cut to 63 characters (70 to 63) and the text to 255 (300 to 255), and a report
    // balloon stays for 20000 ms.
    Core().Notify(QString(70, u'c'), QString(300, u'ő'), NotificationKind::Report);
    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].title, QString(63, u'c'));
    EXPECT_EQ(tray.balloons[0].text, QString(255, u'ő'));
    EXPECT_EQ(tray.balloons[0].timeoutMs, 20000);
}

TEST_F(NotifyTest, TrayMenuChecksShowsAndQuits) {
    TForm1& window = StartWithPending(QStringLiteral("3"), {});
    // The tray menu is the form's PopupMenu1, with the check, show and quit items in that order.
    ASSERT_EQ(tray.menu, Control<QMenu>("PopupMenu1"));
    QStringList items;
    for (const QAction* action : tray.menu->actions()) {
        items.append(action->text());
    }
    EXPECT_EQ(items, (QStringList{QStringLiteral("Verzió ellenőrzés"), QStringLiteral("Megnéz"),
                                  QStringLiteral("Kilép")}));

    // The check item starts the agent with the automatic and user-asked arguments and marks the
    // check as manual.
    Control<QAction>("Verziellenrzs1")->trigger();
    EXPECT_EQ(launcher.starts,
              (QList<QStringList>{{exeFolder() + kAgentExe, kArgAutomatic, kArgUserAsked}}));
    EXPECT_TRUE(Core().ManualCheck());

    // The flag is written after start-up, so the balloon seen after the double-click comes from
    // showing the window, not from the start.
    WriteSetting(kKeyUjVerzio, kYes);
    tray.DoubleClick();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(tray.balloons.size(), 1);
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(Core().Quitting());

    // Each show takes up the pending item again, which gives a second balloon.
    Control<QAction>("Megnz1")->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(tray.balloons.size(), 2);

    // Quitting also hides the window and releases the single-instance lock, so a new lock can be
    // taken.
    Control<QAction>("Kilp1")->trigger();
    EXPECT_TRUE(Core().Quitting());
    EXPECT_FALSE(window.isVisible());
    EXPECT_NE(InstanceLock::TryAcquire(kWatcherInstanceName), nullptr);
}

TEST_F(NotifyTest, AgentThatCannotBeStartedIsReported) {
    WriteEstablishedSettings();
    WriteSetting(kKeyUzemMod, QStringLiteral("2"));
    WriteSetting(kKeyUjVerzio, kYes);
    // The launcher fails every start, so the click in mode "2" makes one attempt with the hidden
    // argument and gives two boxes: the first names the agent program, the second is the short
    // report.
    launcher.fail = true;
    Start(kArgAuto);

    tray.ClickBalloon();

    ASSERT_EQ(dialogs.texts(Kind::Message).size(), 2);
    EXPECT_TRUE(dialogs.texts(Kind::Message)[0].contains(kAgentExe));
    EXPECT_EQ(dialogs.texts(Kind::Message)[1], QStringLiteral("Nem indult el a letöltő program"));
    EXPECT_EQ(launcher.starts, (QList<QStringList>{{exeFolder() + kAgentExe, kArgHidden2}}));
    // The waiting is counted on the scripted clock, which records 67 sleeps.
    EXPECT_EQ(clock.sleeps.size(), 67);
}

} // namespace
} // namespace km::test
