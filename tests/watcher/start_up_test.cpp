// Start-up of the watcher: first-start defaults, labels, baseline adjustments, start modes,
// the check timer, and what a failed or junk start leaves.
#include "watcher_fixture.h"

#include "shared/keys.h"
#include "shared/protocol.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>

namespace km::test {
namespace {

using Kind = ScriptedDialogs::Kind;

// Expected backup location under the executable's folder; the first-start download location
// default is only its "Archiv/" parent.
const QString kBackupFolder = QStringLiteral("Archiv/ElozoMentes/");

// Runs once with a product drive and once without, so that each default that depends on the drive
// scan is checked both ways.
class FirstStartTest : public WatcherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstStartTest, WritesDefaultsFromTheDriveScan) {
    const bool withDrive = GetParam();
    // The drive is mounted in both runs. In the run without a product descriptor the drive is not
    // taken as the product folder, and that setting stays kNo.
    mounts.drives.append(Drive{QString::fromStdString(drives_.folder()), DriveType::Fixed});
    const QString root =
        withDrive ? AddProductDrive({QStringLiteral("Kormalva Verzio=3.0.9")}) : QString();

    Start();

    // A first start sets the next check for tomorrow with a one-day period. The one-day period is
    // what arms the 8,640,000 ms timer checked below.
    EXPECT_EQ(Setting(kKeyMikor), Today(1));
    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("1"));
    EXPECT_EQ(Setting(kKeyKormalvaKonyvtar), withDrive ? root : kNo);
    // With a product drive the mode is "3" and the previous version is backed up. Without one the
    // mode is "1" and backups are off.
    EXPECT_EQ(Setting(kKeyUzemMod), withDrive ? QStringLiteral("3") : QStringLiteral("1"));
    EXPECT_EQ(Setting(kKeyElozoVerzioMentese), withDrive ? kYes : kNo);
    EXPECT_EQ(Setting(kKeyMentesekHelye), exeFolder() + kBackupFolder);
    EXPECT_EQ(Setting(kKeyLeoltesekHelye), exeFolder() + QStringLiteral("Archiv/"));
    for (const QString& flag : {kKeyUjVerzio, kKeyUjUzenet, kKeyUjFigyelo, kKeyUjLetolto}) {
        EXPECT_EQ(Setting(flag), kNo) << flag.toStdString();
    }
    for (const QString& key : {kKeyProxyKell, kKeyProxyAuto, kKeyProxyPort, kKeyProxyServer,
                               kKeyProxyPassword, kKeyProxyUser}) {
        EXPECT_EQ(Setting(key, kSectionProxy), kNo) << key.toStdString();
    }
    EXPECT_EQ(Setting(kKeyIdozites), QStringLiteral("2"));
    EXPECT_EQ(Setting(kKeyLuffiKell), kYes);

    // A first start asks nothing, so no dialog of any kind is recorded.
    EXPECT_TRUE(dialogs.calls().isEmpty());
    EXPECT_TRUE(tray.shown);
    EXPECT_EQ(Control<QLabel>("KMFigyVerzioLb")->text(), QStringLiteral("1.0.3"));
    EXPECT_EQ(Control<QLabel>("KovellendatBl")->text(), Today(1));
    EXPECT_EQ(Control<QLabel>("ElerhetoVerzioLB")->text(), QStringLiteral("3.1.0"));
    EXPECT_EQ(Control<QLabel>("korMalvaVerzioLb")->text(),
              withDrive ? QStringLiteral("3.0.9") : kNoProductInstalledText);
    EXPECT_EQ(Control<QComboBox>("MeghajtokCB")->currentText(), withDrive ? root : QString());
    // Mode 3 takes the installed version as the baseline, so 3.1.0 will count as news.
    EXPECT_EQ(Core().Baseline()->Value(kKeyKormalvaVerzio),
              withDrive ? QStringLiteral("3.0.9") : QStringLiteral("3.1.0"));
    EXPECT_TRUE(Core().CheckTimer().isActive());
    // One day is counted as 8,640 s, so the one-day period gives 8,640,000 ms.
    EXPECT_EQ(Core().CheckTimer().interval(), 8640000);
    EXPECT_FALSE(Control<QPushButton>("BitBtn4")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(ProductDrive, FirstStartTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "WithProductDrive" : "WithoutProductDrive";
});

struct InstalledCase {
    const char* name;
    QStringList installed; // empty: no installed descriptor
    QString newVersionFlag;
    QString label;
    QString baseline;
};

class InstalledVersionTest : public WatcherTest,
                             public ::testing::WithParamInterface<InstalledCase> {};

// In mode 3 start-up reads the installed descriptor. The established baseline holds 3.1.0, and
// each case pairs a descriptor form with the label it shows and the baseline it leaves.
TEST_P(InstalledVersionTest, ShowsAndAdjustsTheBaselineInModeThree) {
    const InstalledCase& c = GetParam();
    WriteEstablishedSettings();
    WriteSetting(kKeyKormalvaKonyvtar, AddProductDrive(c.installed));
    WriteSetting(kKeyUzemMod, QStringLiteral("3"));
    WriteSetting(kKeyUjVerzio, c.newVersionFlag);

    Start(kArgAuto);

    EXPECT_EQ(Control<QLabel>("korMalvaVerzioLb")->text(), c.label);
    EXPECT_EQ(Core().Baseline()->Value(kKeyKormalvaVerzio), c.baseline);
    EXPECT_TRUE(dialogs.texts(Kind::Error).isEmpty());
}

// A leading '_' marks a descriptor this system installed and adds " +" to the label, and a marked
// version becomes the baseline, e.g. 3.2.0. An unmarked older version lowers it, so 3.0.9 replaces
// 3.1.0. While the new-version flag is set, or the mark has no version, 3.1.0 stays. No descriptor
// gives the early-product text and kVersionZero.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledVersionTest,
    ::testing::Values(
        InstalledCase{"Marked",
                      {QStringLiteral("Kormalva Verzio=_3.1.0")},
                      kNo,
                      QStringLiteral("3.1.0 +"),
                      QStringLiteral("3.1.0")},
        InstalledCase{"Older",
                      {QStringLiteral("Kormalva Verzio=3.0.9")},
                      kNo,
                      QStringLiteral("3.0.9"),
                      QStringLiteral("3.0.9")},
        InstalledCase{"OlderWhileNewsPending",
                      {QStringLiteral("Kormalva Verzio=3.0.9")},
                      kYes,
                      QStringLiteral("3.0.9"),
                      QStringLiteral("3.1.0")},
        // A version this system installed that is not the one last seen here: a backup put
        // back, or another workstation's install.
        InstalledCase{"MarkedOlder",
                      {QStringLiteral("Kormalva Verzio=_3.0.9")},
                      kNo,
                      QStringLiteral("3.0.9 +"),
                      QStringLiteral("3.0.9")},
        InstalledCase{"MarkedNewer",
                      {QStringLiteral("Kormalva Verzio=_3.2.0")},
                      kNo,
                      QStringLiteral("3.2.0 +"),
                      QStringLiteral("3.2.0")},
        InstalledCase{"MarkedOlderWhileNewsPending",
                      {QStringLiteral("Kormalva Verzio=_3.0.9")},
                      kYes,
                      QStringLiteral("3.0.9 +"),
                      QStringLiteral("3.1.0")},
        InstalledCase{"MarkedWithoutVersion",
                      {QStringLiteral("Kormalva Verzio=_")},
                      kNo,
                      QStringLiteral(" +"),
                      QStringLiteral("3.1.0")},
        InstalledCase{"NoDescriptor", {}, kNo, kEarlyProductText, kVersionZero},
        InstalledCase{
            "NoDescriptorWhileNewsPending", {}, kYes, kEarlyProductText, QStringLiteral("3.1.0")}),
    [](const auto& info) { return info.param.name; });

// The stored drive path is not among the mounted drives, so mode 3 cannot reach the product. One
// message concerns the install, and a second one concerns the backup because backups are on.
TEST_F(WatcherTest, StoredDriveNotOfferedWarnsInModeThreeWithBackups) {
    WriteEstablishedSettings();
    WriteSetting(kKeyKormalvaKonyvtar, QStringLiteral("/media/elment/"));
    WriteSetting(kKeyUzemMod, QStringLiteral("3"));
    WriteSetting(kKeyElozoVerzioMentese, kYes);

    Start();

    EXPECT_EQ(dialogs.texts(Kind::Message),
              (QList<QString>{
                  QStringLiteral("A Figyelő nem talált KorMalva könyvtárat! A Telepítés nem fog "
                                 "sikerülni"),
                  QStringLiteral("A Figyelő nem talált KorMalva könyvtárat! Az előző verzió "
                                 "mentése nem fogsikerülni")}));
    EXPECT_EQ(Control<QLabel>("korMalvaVerzioLb")->text(), kNoProductInstalledText);
}

struct OwnVersionCase {
    QString baseline;
    QString expected;
};

class OwnVersionTest : public WatcherTest, public ::testing::WithParamInterface<OwnVersionCase> {};

// The own version is 1.0.3. 1.0.2 differs from it only in the last part and is kept. 0.9.2 and
// 2.1.4 differ in all three parts (0/1, 9/0, 2/3 and 2/1, 1/0, 4/3), so the baseline takes 1.0.3.
TEST_P(OwnVersionTest, BaselineTakesTheOwnVersionOnlyWhenEveryPartDiffers) {
    WriteCachedDescriptor({QStringLiteral("Figyelo Verzio=") + GetParam().baseline});
    WriteEstablishedSettings();
    Start();
    EXPECT_EQ(Core().Baseline()->Value(kKeyFigyeloVerzio), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnVersionTest,
                         ::testing::Values(OwnVersionCase{"1.0.2", "1.0.2"},
                                           OwnVersionCase{"0.9.2", "1.0.3"},
                                           OwnVersionCase{"2.1.4", "1.0.3"}));

// The stored date is tomorrow, so the automatic start is not due. With a seven-day period the
// watcher ends at once: it is hidden, starts no agent and releases the instance lock, which
// TryAcquire can then take.
TEST_F(WatcherTest, AutoStartNotDueWithWeeklyPeriodEndsAndFreesTheLock) {
    WriteEstablishedSettings();
    WriteSetting(kKeyPeriodus, QStringLiteral("7"));

    TForm1& window = Start(kArgAuto);

    EXPECT_TRUE(Core().Quitting());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(Core().CheckTimer().isActive());
    EXPECT_TRUE(launcher.starts.isEmpty());
    EXPECT_NE(InstanceLock::TryAcquire(kWatcherInstanceName), nullptr);
    EXPECT_EQ(Setting(kKeyMikor), Today(1));
}

// The same not-due start with a one-day period keeps the watcher running without a timer. It still
// holds the lock, so TryAcquire returns null.
TEST_F(WatcherTest, AutoStartNotDueWithDailyPeriodStaysInTheTrayWithoutTimer) {
    WriteEstablishedSettings();

    Start(kArgAuto);

    EXPECT_FALSE(Core().Quitting());
    EXPECT_FALSE(Core().CheckTimer().isActive());
    EXPECT_EQ(InstanceLock::TryAcquire(kWatcherInstanceName), nullptr);
}

// The overdue date moves to today + 7, giving Today(7) rather than the stored date + 7, which
// would be Today(4). The label keeps showing the overdue date, and the first check waits 300,000
// ms, which is five minutes.
TEST_F(WatcherTest, DueAutoStartAdvancesTheDateAndChecksFiveMinutesLater) {
    WriteEstablishedSettings();
    WriteSetting(kKeyMikor, Today(-3));
    WriteSetting(kKeyPeriodus, QStringLiteral("7"));

    Start(kArgAuto);

    EXPECT_EQ(Setting(kKeyMikor), Today(7));
    EXPECT_EQ(Control<QLabel>("KovellendatBl")->text(), Today(-3));
    const QTimer& timer = Core().CheckTimer();
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 300000);
    EXPECT_TRUE(launcher.starts.isEmpty());

    // The tick itself: a check now, then one every 7 x 8,640 s; the date stays.
    QMetaObject::invokeMethod(const_cast<QTimer*>(&timer), "timeout", Qt::DirectConnection);
    // The tick has started the agent once with the automatic argument and re-armed the timer at 7
    // x 8,640,000 = 60,480,000 ms.
    EXPECT_EQ(launcher.starts, (QList<QStringList>{{exeFolder() + kAgentExe, kArgAutomatic}}));
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 60480000);
    EXPECT_EQ(Setting(kKeyMikor), Today(7));
}

// The pending message flag is acted on at once with the message balloon and the news icon. The
// timer stays off and the date does not move.
TEST_F(WatcherTest, AutoStartWithPendingFlagActsOnItAndSchedulesNothing) {
    WriteEstablishedSettings();
    WriteSetting(kKeyMikor, Today());
    WriteSetting(kKeyUjUzenet, kYes);

    Start(kArgAuto);

    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].text, QStringLiteral("Jó napot!"));
    EXPECT_EQ(tray.iconIndex, 1);
    EXPECT_FALSE(Core().CheckTimer().isActive());
    EXPECT_EQ(Setting(kKeyMikor), Today());
}

// A hidden start launches the agent straight away and arms the timer at 14 x 8,640,000 =
// 120,960,000 ms.
TEST_F(WatcherTest, HiddenStartChecksAtOnceAndSchedules) {
    WriteEstablishedSettings();
    WriteSetting(kKeyPeriodus, QStringLiteral("14"));

    TForm1& window = Start(kArgHidden);

    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(launcher.starts, (QList<QStringList>{{exeFolder() + kAgentExe, kArgAutomatic}}));
    EXPECT_EQ(Core().CheckTimer().interval(), 120960000);
    EXPECT_TRUE(Core().CheckTimer().isActive());
}

// The fake channel shows the agent's window until its third look. The two 300 ms sleeps fall
// between the three looks, after which start-up goes on, shows the pending message and arms the
// daily timer.
TEST_F(WatcherTest, RestartClosesTheAgentAndGoesOnOnceItIsGone) {
    WriteEstablishedSettings();
    WriteSetting(kKeyUjUzenet, kYes);
    channel.existing.insert(kAgentCaption);
    channel.agentGoneAfterLooks = 3;

    Start(kArgRestart);

    EXPECT_EQ(channel.commands, QList<int>{CMD_CLOSE_IF_HIDDEN});
    EXPECT_EQ(clock.sleeps, (QList<int>{300, 300}));
    EXPECT_EQ(tray.balloons.size(), 1);
    EXPECT_TRUE(Core().CheckTimer().isActive());
    EXPECT_EQ(Core().CheckTimer().interval(), 8640000);
}

// Here the agent window never goes away. The watcher gives up after 67 sleeps, shows nothing
// pending and arms no timer.
TEST_F(WatcherTest, RestartWhoseAgentStaysDoesNothingMore) {
    WriteEstablishedSettings();
    WriteSetting(kKeyUjUzenet, kYes);
    channel.existing.insert(kAgentCaption);

    Start(kArgRestart);

    EXPECT_EQ(clock.sleeps.size(), 67);
    EXPECT_TRUE(tray.balloons.isEmpty());
    EXPECT_FALSE(Core().CheckTimer().isActive());
}

// With nothing pending, a plain start only sends a running agent the close-if-hidden command and
// launches no new agent.
TEST_F(WatcherTest, PlainStartClosesAHiddenAgentWhenNothingIsPending) {
    WriteEstablishedSettings();
    channel.existing.insert(kAgentCaption);

    Start();

    EXPECT_EQ(channel.commands, QList<int>{CMD_CLOSE_IF_HIDDEN});
    EXPECT_TRUE(launcher.starts.isEmpty());
    EXPECT_TRUE(Core().CheckTimer().isActive());
}

// Without the cached descriptor there is one error naming the file and no settings file is
// written. The tray icon is still shown, so the watcher can be quit.
TEST_F(WatcherTest, MissingCachedDescriptorLeavesAWatcherInTheTrayThatCanQuit) {
    QFile::remove(exeFolder() + kDescriptorFileName);
    channel.existing.insert(kAgentCaption);

    TForm1& window = Start(kArgAuto);

    ASSERT_EQ(dialogs.texts(Kind::Error).size(), 1);
    EXPECT_TRUE(dialogs.texts(Kind::Error)[0].contains(kDescriptorFileName));
    EXPECT_TRUE(tray.shown);
    EXPECT_FALSE(QFile::exists(settingsPath()));
    EXPECT_FALSE(Core().HasSettings());

    // Without its settings and baseline the watcher only sends a hidden agent away.
    Core().HandleStatus(ST_DESCRIPTOR_OK);
    Core().HandleStatus(ST_INSTALLED);
    EXPECT_EQ(channel.commands, (QList<int>{CMD_CLOSE_IF_HIDDEN, CMD_CLOSE_IF_HIDDEN}));
    // None of these tray and window actions may write settings or open a further dialog, so the
    // dialog count stays at the single error.
    window.TrayIcon1BalloonHintClick();
    window.BitBtn4Click();
    window.close();
    EXPECT_FALSE(QFile::exists(settingsPath()));
    EXPECT_EQ(dialogs.calls().size(), 1);

    // A check by hand still launches the agent, and quitting from the menu ends the watcher and
    // frees the instance lock.
    window.Button2Click();
    EXPECT_EQ(launcher.starts.size(), 1);
    window.Kilp1Click();
    EXPECT_TRUE(Core().Quitting());
    EXPECT_NE(InstanceLock::TryAcquire(kWatcherInstanceName), nullptr);
}

// A next-check value that is no date gives one error quoting it. The settings file stays unchanged
// byte for byte, and no timer is armed.
TEST_F(WatcherTest, NextCheckDateThatIsNoDateIsShownAndWrittenNowhere) {
    WriteEstablishedSettings();
    WriteSetting(kKeyMikor, QStringLiteral("holnapután"));
    const QByteArray before = ReadBytes(settingsPath());

    Start();

    ASSERT_EQ(dialogs.texts(Kind::Error).size(), 1);
    EXPECT_TRUE(dialogs.texts(Kind::Error)[0].contains(QStringLiteral("holnapután")));
    EXPECT_EQ(ReadBytes(settingsPath()), before);
    EXPECT_FALSE(Core().CheckTimer().isActive());
    // The settings and the baseline exist, so the agent's reports are still handled.
    Core().HandleStatus(ST_DESCRIPTOR_FAILED);
    ASSERT_EQ(tray.balloons.size(), 1);
    EXPECT_EQ(tray.balloons[0].text, QStringLiteral("Nem sikerült a Kormalva frissítés leíró "
                                                    "letöltése"));
}

// A version part that is not a number stops start-up with an error quoting that part. The watcher
// can still be quit, which frees the lock.
TEST_F(WatcherTest, InstalledVersionThatIsNoVersionStopsTheStartUp) {
    WriteEstablishedSettings();
    WriteSetting(kKeyKormalvaKonyvtar, AddProductDrive({QStringLiteral("Kormalva Verzio=3.x")}));
    WriteSetting(kKeyUzemMod, QStringLiteral("3"));

    TForm1& window = Start();

    ASSERT_EQ(dialogs.texts(Kind::Error).size(), 1);
    EXPECT_TRUE(dialogs.texts(Kind::Error)[0].contains(QStringLiteral("'x'")));
    EXPECT_FALSE(Core().CheckTimer().isActive());
    window.Kilp1Click();
    EXPECT_NE(InstanceLock::TryAcquire(kWatcherInstanceName), nullptr);
}

// Out-of-range period, mode and flag values, and appended lines that are no valid entries, raise
// no dialog and stay on disk as they are. The period 5 still counts, giving 5 x 8,640,000 =
// 43,200,000 ms, while the time combo box selects nothing.
TEST_F(WatcherTest, HandEditedJunkIsReadWithDefaultsAndLeftAsItIs) {
    WriteEstablishedSettings();
    WriteSetting(kKeyPeriodus, QStringLiteral("5"));
    WriteSetting(kKeyUzemMod, QStringLiteral("9"));
    WriteSetting(kKeyLuffiKell, QStringLiteral("Nincs"));
    QFile file(settingsPath());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("]]zagyva[[\r\n=ures kulcs\r\nsor egyenloseg nelkul\r\n[\r\n\xff\xfe\r\n");
    file.close();
    const QByteArray before = ReadBytes(settingsPath());

    Start();

    EXPECT_TRUE(dialogs.calls().isEmpty());
    EXPECT_EQ(ReadBytes(settingsPath()), before);
    EXPECT_EQ(Control<QComboBox>("CB_idopontok")->currentIndex(), -1);
    EXPECT_EQ(Core().CheckTimer().interval(), 5 * 8640000);
}

struct PeriodCase {
    QString stored;
    int intervalMs;
};

class PeriodTest : public WatcherTest, public ::testing::WithParamInterface<PeriodCase> {};

// The interval is days x 8,640,000 ms, e.g. 28 days gives 241,920,000. 400 days would give
// 3,456,000,000, which is above the int maximum of 2,147,483,647.
TEST_P(PeriodTest, ScheduleStepUsesEightThousandSixHundredFortySecondsPerDay) {
    WriteEstablishedSettings();
    WriteSetting(kKeyPeriodus, GetParam().stored);
    Start();
    EXPECT_EQ(Core().CheckTimer().interval(), GetParam().intervalMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeriodTest,
                         ::testing::Values(PeriodCase{"1", 8640000}, PeriodCase{"7", 60480000},
                                           PeriodCase{"14", 120960000}, PeriodCase{"28", 241920000},
                                           // Never a timer that fires without pause.
                                           PeriodCase{"0", 8640000}, PeriodCase{"-5", 8640000},
                                           // Held at the longest interval a timer takes.
                                           PeriodCase{"400", 2147483647}));

} // namespace
} // namespace km::test
