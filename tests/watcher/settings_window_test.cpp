// The settings area: filling, the edited state, saving with its checks, discarding, the
// folder choice, the autostart entry and the proxy panel.
#include "watcher_fixture.h"

#include "platform/secret.h"
#include "shared/keys.h"
#include "shared/protocol.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

namespace km::test {
namespace {

using Kind = ScriptedDialogs::Kind;

class SettingsWindowTest : public WatcherTest {
protected:
    // A weekly watcher with two product drives, the second one stored, running its timer.
    TForm1& StartWeekly() {
        firstDrive = AddProductDrive();
        secondDrive = AddProductDrive();
        WriteEstablishedSettings();
        WriteSetting(kKeyPeriodus, QStringLiteral("7"));
        WriteSetting(kKeyKormalvaKonyvtar, secondDrive);
        WriteSetting(kKeyUzemMod, QStringLiteral("2"));
        TForm1& window = Start(kArgHidden);
        window.show();
        window.tesztClick();
        return window;
    }

    static void Pick(QComboBox* list, int item) {
        list->setCurrentIndex(item);
        emit list->activated(item);
    }

    QString EntryPath() const {
        return autostartFolder() + kWatcherAppTitle + QStringLiteral(".desktop");
    }

    QString firstDrive;
    QString secondDrive;
};

TEST_F(SettingsWindowTest, FillsTheControlsWithoutMarkingThemEdited) {
    TForm1& window = StartWeekly();

    EXPECT_FALSE(window.CB_AutoInd->isChecked());
    EXPECT_EQ(window.CB_idopontok->currentText(), QStringLiteral("hetente"));
    EXPECT_EQ(window.UzzemModItems->checkedId(), 1);
    EXPECT_EQ(window.LetolthelyEB->text(), exeFolder() + QStringLiteral("Archiv/"));
    EXPECT_EQ(window.LetolthelyEB->toolTip(), window.LetolthelyEB->text());
    EXPECT_EQ(window.MentesEB->text(), exeFolder() + QStringLiteral("Archiv/ElozoMentes/"));
    EXPECT_FALSE(window.ElozoMentesCB->isChecked());
    EXPECT_EQ(window.MeghajtokCB->count(), 2);
    EXPECT_EQ(window.MeghajtokCB->currentText(), secondDrive);
    EXPECT_FALSE(window.BitBtn4->isEnabled());
    EXPECT_FALSE(window.BitBtn5->isEnabled());
    EXPECT_EQ(window.PageControl1->currentIndex(), 0);
    EXPECT_EQ(window.ProxyJelszo->echoMode(), QLineEdit::Password);
}

TEST_F(SettingsWindowTest, ExpandsAndCollapses) {
    TForm1& window = StartWeekly();
    EXPECT_EQ(window.size(), QSize(425, 483));
    EXPECT_EQ(window.teszt->text(), QStringLiteral("<< Beállítások"));
    window.teszt->click();
    EXPECT_EQ(window.size(), QSize(425, 97));
    EXPECT_EQ(window.teszt->text(), QStringLiteral("Beállítások >>"));
}

TEST_F(SettingsWindowTest, SavingWritesEveryKeyAndShortensTheRunningTimer) {
    TForm1& window = StartWeekly();
    ASSERT_EQ(window.Core().CheckTimer().interval(), 60480000);
    const QString downloads = exeFolder() + QStringLiteral("Letoltes");
    const QString backups = exeFolder() + QStringLiteral("Mentes");

    Pick(window.CB_idopontok, 3);
    EXPECT_TRUE(window.BitBtn4->isEnabled());
    window.UzzemModItems->button(2)->click();
    window.ElozoMentesCB->click();
    Pick(window.MeghajtokCB, 0);
    chosenFolder = downloads;
    window.BitBtn1->click();
    chosenFolder = backups;
    window.BitBtn2->click();
    EXPECT_EQ(window.LetolthelyEB->text(), downloads + u'/');
    window.BitBtn4->click();

    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("1"));
    EXPECT_EQ(Setting(kKeyUzemMod), QStringLiteral("3"));
    EXPECT_EQ(Setting(kKeyElozoVerzioMentese), kYes);
    EXPECT_EQ(Setting(kKeyKormalvaKonyvtar), firstDrive);
    EXPECT_EQ(Setting(kKeyLeoltesekHelye), downloads + u'/');
    EXPECT_EQ(Setting(kKeyMentesekHelye), backups + u'/');
    EXPECT_TRUE(window.Core().CheckTimer().isActive());
    EXPECT_EQ(window.Core().CheckTimer().interval(), 8640000);
    EXPECT_FALSE(window.BitBtn4->isEnabled());
    EXPECT_FALSE(window.BitBtn5->isEnabled());
    EXPECT_TRUE(dialogs.calls().isEmpty());

    // A longer period waits for the next tick.
    Pick(window.CB_idopontok, 0);
    window.BitBtn4->click();
    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("28"));
    EXPECT_EQ(window.Core().CheckTimer().interval(), 8640000);
}

struct RefusalCase {
    const char* name;
    int mode;
    bool backup;
    QString message;
};

class SaveRefusedTest : public SettingsWindowTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SaveRefusedTest, NoProductDriveListedRefusesAndWritesNothing) {
    const RefusalCase& c = GetParam();
    WriteEstablishedSettings();
    WriteSetting(kKeyKormalvaKonyvtar, QStringLiteral("/media/elment/"));
    TForm1& window = Start();
    const QByteArray before = ReadBytes(settingsPath());

    window.UzzemModItems->button(c.mode)->click();
    window.ElozoMentesCB->setChecked(c.backup);
    Pick(window.CB_idopontok, 1);
    window.BitBtn4->click();

    EXPECT_EQ(dialogs.texts(Kind::Message), QList<QString>{c.message});
    EXPECT_EQ(ReadBytes(settingsPath()), before);
    EXPECT_TRUE(window.BitBtn4->isEnabled());
    EXPECT_FALSE(QFile::exists(EntryPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveRefusedTest,
    ::testing::Values(
        RefusalCase{"InstallMode", 2, true,
                    QStringLiteral("Nincs elérhető KorMalva a gépen, nem tudja a Telepítést "
                                   "választani!")},
        RefusalCase{"Backup", 0, true,
                    QStringLiteral("Nincs elérhető KorMalva a gépen, nem lehet az elöző "
                                   "KorMalva verziót menteni!")}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsWindowTest, AutostartEntryIsWrittenWithTheQuotedPathAndRemoved) {
    TForm1& window = StartWeekly();

    window.CB_AutoInd->click();
    EXPECT_TRUE(window.BitBtn4->isEnabled());
    window.BitBtn4->click();
    const QString entry = QString::fromUtf8(ReadBytes(EntryPath()));
    EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"") + exeFolder() + kWatcherExe +
                               QStringLiteral("\" auto\n")))
        << entry.toStdString();

    window.CB_AutoInd->click();
    window.BitBtn4->click();
    EXPECT_FALSE(QFile::exists(EntryPath()));
}

TEST_F(SettingsWindowTest, MissingAutostartFolderCountsAsAnEntryAndSaysSo) {
    autostartFolderInUse = exeFolder() + QStringLiteral("nincs-ilyen/");
    WriteEstablishedSettings();
    TForm1& window = Start();
    EXPECT_TRUE(window.CB_AutoInd->isChecked());
    EXPECT_EQ(dialogs.texts(Kind::Message),
              QList<QString>{QStringLiteral("nem sikerült megtaláni a registry Run bejegyzését")});
    EXPECT_FALSE(window.BitBtn4->isEnabled());
}

TEST_F(SettingsWindowTest, DiscardBringsBackTheStoredValuesButNotTheDrive) {
    TForm1& window = StartWeekly();

    Pick(window.CB_idopontok, 0);
    window.UzzemModItems->button(0)->click();
    Pick(window.MeghajtokCB, 0);
    EXPECT_EQ(Setting(kKeyKormalvaKonyvtar), firstDrive);
    window.BitBtn5->click();

    EXPECT_EQ(window.CB_idopontok->currentText(), QStringLiteral("hetente"));
    EXPECT_EQ(window.UzzemModItems->checkedId(), 1);
    EXPECT_EQ(window.MeghajtokCB->currentText(), firstDrive);
    EXPECT_FALSE(window.BitBtn4->isEnabled());
    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("7"));
}

TEST_F(SettingsWindowTest, ClosingDropsUnsavedEditsAndGoesToTheTray) {
    TForm1& window = StartWeekly();
    Pick(window.CB_idopontok, 3);
    window.ElozoMentesCB->click();

    window.BitBtn6->click();

    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.Core().Quitting());
    EXPECT_EQ(window.size(), QSize(425, 97));
    EXPECT_EQ(window.CB_idopontok->currentText(), QStringLiteral("hetente"));
    EXPECT_FALSE(window.ElozoMentesCB->isChecked());
    EXPECT_FALSE(window.BitBtn4->isEnabled());
    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("7"));
}

TEST_F(SettingsWindowTest, CancelledFolderChoiceChangesNothing) {
    TForm1& window = StartWeekly();
    chosenFolder.clear();
    window.BitBtn1->click();
    EXPECT_EQ(window.LetolthelyEB->text(), exeFolder() + QStringLiteral("Archiv/"));
    EXPECT_FALSE(window.BitBtn4->isEnabled());
}

TEST_F(SettingsWindowTest, PeriodTheListDoesNotOfferIsKeptOnSave) {
    WriteEstablishedSettings();
    WriteSetting(kKeyPeriodus, QStringLiteral("5"));
    TForm1& window = Start();
    window.UzzemModItems->button(1)->click();
    window.BitBtn4->click();
    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("5"));
    EXPECT_EQ(Setting(kKeyUzemMod), QStringLiteral("2"));
}

TEST_F(SettingsWindowTest, ProxyPanelStoresAtOnceAndKeepsThePasswordProtected) {
    TForm1& window = StartWeekly();
    EXPECT_EQ(window.ProxyIP->text(), kNo);
    const QByteArray before = ReadBytes(settingsPath());

    window.ProxyCB->click();
    EXPECT_EQ(Setting(kKeyProxyKell, kSectionProxy), kYes);
    window.ProxyAutoCB->click();
    EXPECT_EQ(Setting(kKeyProxyAuto, kSectionProxy), kYes);
    EXPECT_FALSE(window.BitBtn4->isEnabled());
    EXPECT_NE(ReadBytes(settingsPath()), before);

    window.ProxyIP->setText(QStringLiteral("proxy.helyi"));
    window.ProxyPort->setText(QStringLiteral("3128"));
    window.ProxyNev->setText(QStringLiteral("kovacs"));
    window.ProxyJelszo->setText(QStringLiteral("titkos jelszó"));
    window.Button3->click();

    EXPECT_EQ(Setting(kKeyProxyServer, kSectionProxy), QStringLiteral("proxy.helyi"));
    EXPECT_EQ(Setting(kKeyProxyPort, kSectionProxy), QStringLiteral("3128"));
    EXPECT_EQ(Setting(kKeyProxyUser, kSectionProxy), QStringLiteral("kovacs"));
    const QString stored = Setting(kKeyProxyPassword, kSectionProxy);
    EXPECT_FALSE(stored.contains(QStringLiteral("titkos")));
    EXPECT_FALSE(ReadBytes(settingsPath()).contains("titkos"));
    EXPECT_EQ(UnprotectSecret(stored, exeFolder() + QStringLiteral("machine-id")),
              QStringLiteral("titkos jelszó"));

    window.ProxyIP->setText(QStringLiteral("elírás"));
    window.ProxyJelszo->clear();
    window.Button1->click();
    EXPECT_EQ(window.ProxyIP->text(), QStringLiteral("proxy.helyi"));
    EXPECT_EQ(window.ProxyJelszo->text(), QStringLiteral("titkos jelszó"));
}

TEST_F(SettingsWindowTest, ProxyCheckBoxesAreFilledWithoutWriting) {
    WriteEstablishedSettings();
    WriteSetting(kKeyProxyKell, kYes);
    WriteSetting(kKeyProxyAuto, QStringLiteral("Van"));
    const QByteArray before = ReadBytes(settingsPath());
    TForm1& window = Start();
    EXPECT_TRUE(window.ProxyCB->isChecked());
    EXPECT_FALSE(window.ProxyAutoCB->isChecked());
    EXPECT_EQ(ReadBytes(settingsPath()), before);
}

} // namespace
} // namespace km::test
