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

// Fixture for the settings area of the main form. Pick drives a combo box as a user would, and
// EntryPath gives the autostart entry's location.
class SettingsWindowTest : public WatcherTest {
protected:
    // A weekly watcher with two product drives, the second one stored, running its timer.
    TForm1& StartWeekly() {
        // Two product drives give the drive list a choice, and the second one is stored.
        firstDrive = AddProductDrive();
        secondDrive = AddProductDrive();
        WriteEstablishedSettings();
        WriteSetting(kKeyPeriodus, QStringLiteral("7"));
        WriteSetting(kKeyKormalvaKonyvtar, secondDrive);
        WriteSetting(kKeyUzemMod, QStringLiteral("2"));
        // The watcher starts hidden, and is then shown and expanded with tesztClick so that the
        // settings controls are on screen.
        TForm1& window = Start(kArgHidden);
        window.show();
        window.tesztClick();
        return window;
    }

    // setCurrentIndex alone does not emit activated, which Qt sends only for a user's choice, so
    // emitting it runs the form's handler as a real pick would.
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
    StartWeekly();

    // The stored mode "2" shows as button 1. The button ids run one below the stored mode: in the
    // save test button 2 saves "3".
    EXPECT_FALSE(Control<QCheckBox>("CB_AutoInd")->isChecked());
    EXPECT_EQ(Control<QComboBox>("CB_idopontok")->currentText(), QStringLiteral("hetente"));
    EXPECT_EQ(Control<QButtonGroup>("UzzemModItems")->checkedId(), 1);
    EXPECT_EQ(Control<QLineEdit>("LetolthelyEB")->text(), exeFolder() + QStringLiteral("Archiv/"));
    EXPECT_EQ(Control<QLineEdit>("LetolthelyEB")->toolTip(),
              Control<QLineEdit>("LetolthelyEB")->text());
    EXPECT_EQ(Control<QLineEdit>("MentesEB")->text(),
              exeFolder() + QStringLiteral("Archiv/ElozoMentes/"));
    EXPECT_FALSE(Control<QCheckBox>("ElozoMentesCB")->isChecked());
    EXPECT_EQ(Control<QComboBox>("MeghajtokCB")->count(), 2);
    EXPECT_EQ(Control<QComboBox>("MeghajtokCB")->currentText(), secondDrive);
    // Filling is not an edit, so save (BitBtn4) and discard (BitBtn5) stay disabled.
    EXPECT_FALSE(Control<QPushButton>("BitBtn4")->isEnabled());
    EXPECT_FALSE(Control<QPushButton>("BitBtn5")->isEnabled());
    EXPECT_EQ(Control<QTabWidget>("PageControl1")->currentIndex(), 0);
    EXPECT_EQ(Control<QLineEdit>("ProxyJelszo")->echoMode(), QLineEdit::Password);
}

TEST_F(SettingsWindowTest, ExpandsAndCollapses) {
    TForm1& window = StartWeekly();
    // Expanded, the form is 425 by 483; the teszt button collapses it to 425 by 97 and flips its
    // label.
    EXPECT_EQ(window.size(), QSize(425, 483));
    EXPECT_EQ(Control<QPushButton>("teszt")->text(), QStringLiteral("<< Beállítások"));
    Control<QPushButton>("teszt")->click();
    EXPECT_EQ(window.size(), QSize(425, 97));
    EXPECT_EQ(Control<QPushButton>("teszt")->text(), QStringLiteral("Beállítások >>"));
}

TEST_F(SettingsWindowTest, SavingWritesEveryKeyAndShortensTheRunningTimer) {
    StartWeekly();
    // The interval is the period in days times 8640000 ms: weekly gives 7 × 8640000 = 60480000,
    // and daily gives 8640000.
    ASSERT_EQ(Core().CheckTimer().interval(), 60480000);
    const QString downloads = exeFolder() + QStringLiteral("Letoltes");
    const QString backups = exeFolder() + QStringLiteral("Mentes");

    // List item 3 is the daily period, and picking it enables save at once.
    Pick(Control<QComboBox>("CB_idopontok"), 3);
    EXPECT_TRUE(Control<QPushButton>("BitBtn4")->isEnabled());
    Control<QButtonGroup>("UzzemModItems")->button(2)->click();
    Control<QCheckBox>("ElozoMentesCB")->click();
    Pick(Control<QComboBox>("MeghajtokCB"), 0);
    // chosenFolder is what the scripted folder chooser returns. BitBtn1 sets the download folder
    // and BitBtn2 the backup folder, each stored with a trailing slash.
    chosenFolder = downloads;
    Control<QPushButton>("BitBtn1")->click();
    chosenFolder = backups;
    Control<QPushButton>("BitBtn2")->click();
    EXPECT_EQ(Control<QLineEdit>("LetolthelyEB")->text(), downloads + u'/');
    // One save writes every edited key: period "1", mode "3" from button 2, backup yes, the first
    // drive and both folders.
    Control<QPushButton>("BitBtn4")->click();

    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("1"));
    EXPECT_EQ(Setting(kKeyUzemMod), QStringLiteral("3"));
    EXPECT_EQ(Setting(kKeyElozoVerzioMentese), kYes);
    EXPECT_EQ(Setting(kKeyKormalvaKonyvtar), firstDrive);
    EXPECT_EQ(Setting(kKeyLeoltesekHelye), downloads + u'/');
    EXPECT_EQ(Setting(kKeyMentesekHelye), backups + u'/');
    EXPECT_TRUE(Core().CheckTimer().isActive());
    // A shorter period restarts the running timer at once with the daily interval.
    EXPECT_EQ(Core().CheckTimer().interval(), 8640000);
    EXPECT_FALSE(Control<QPushButton>("BitBtn4")->isEnabled());
    EXPECT_FALSE(Control<QPushButton>("BitBtn5")->isEnabled());
    EXPECT_TRUE(dialogs.calls().isEmpty());

    // A longer period waits for the next tick.
    Pick(Control<QComboBox>("CB_idopontok"), 0);
    // Item 0 stores 28 days, while the running interval stays at the daily 8640000 ms.
    Control<QPushButton>("BitBtn4")->click();
    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("28"));
    EXPECT_EQ(Core().CheckTimer().interval(), 8640000);
}

// mode is the id of the button to click, not the stored mode value.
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
    // The stored product folder lies on no added drive, so the drive list is empty and any choice
    // that needs a product is refused.
    WriteSetting(kKeyKormalvaKonyvtar, QStringLiteral("/media/elment/"));
    Start();
    // The file is read first so that the test can show the refused save left every byte as it was.
    const QByteArray before = ReadBytes(settingsPath());

    Control<QButtonGroup>("UzzemModItems")->button(c.mode)->click();
    Control<QCheckBox>("ElozoMentesCB")->setChecked(c.backup);
    Pick(Control<QComboBox>("CB_idopontok"), 1);
    Control<QPushButton>("BitBtn4")->click();

    EXPECT_EQ(dialogs.texts(Kind::Message), QList<QString>{c.message});
    EXPECT_EQ(ReadBytes(settingsPath()), before);
    // After a refusal, save stays enabled and no autostart entry is written.
    EXPECT_TRUE(Control<QPushButton>("BitBtn4")->isEnabled());
    EXPECT_FALSE(QFile::exists(EntryPath()));
}

// Install mode (button 2) needs a product, and so does the backup option (with button 0); each
// refusal gives its own message.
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
    StartWeekly();

    Control<QCheckBox>("CB_AutoInd")->click();
    EXPECT_TRUE(Control<QPushButton>("BitBtn4")->isEnabled());
    Control<QPushButton>("BitBtn4")->click();
    const QString entry = QString::fromUtf8(ReadBytes(EntryPath()));
    // The Exec line quotes the program path and passes "auto", so a path with spaces still starts
    // the watcher in auto mode.
    EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"") + exeFolder() + kWatcherExe +
                               QStringLiteral("\" auto\n")))
        << entry.toStdString();

    // Unchecking and saving deletes the entry file again.
    Control<QCheckBox>("CB_AutoInd")->click();
    Control<QPushButton>("BitBtn4")->click();
    EXPECT_FALSE(QFile::exists(EntryPath()));
}

TEST_F(SettingsWindowTest, MissingAutostartFolderCountsAsAnEntryAndSaysSo) {
    // The autostart folder in use does not exist. The box is then shown as checked and a message
    // says the entry was not found, without marking the form edited.
    autostartFolderInUse = exeFolder() + QStringLiteral("nincs-ilyen/");
    WriteEstablishedSettings();
    Start();
    EXPECT_TRUE(Control<QCheckBox>("CB_AutoInd")->isChecked());
    EXPECT_EQ(dialogs.texts(Kind::Message),
              QList<QString>{QStringLiteral("nem sikerült megtaláni a registry Run bejegyzését")});
    EXPECT_FALSE(Control<QPushButton>("BitBtn4")->isEnabled());
}

TEST_F(SettingsWindowTest, DiscardBringsBackTheStoredValuesButNotTheDrive) {
    StartWeekly();

    Pick(Control<QComboBox>("CB_idopontok"), 0);
    Control<QButtonGroup>("UzzemModItems")->button(0)->click();
    Pick(Control<QComboBox>("MeghajtokCB"), 0);
    // A drive pick is stored at once, before any save, so discarding cannot bring back the earlier
    // drive.
    EXPECT_EQ(Setting(kKeyKormalvaKonyvtar), firstDrive);
    // Discard (BitBtn5) refills the period and mode from the file and disables save again.
    Control<QPushButton>("BitBtn5")->click();

    EXPECT_EQ(Control<QComboBox>("CB_idopontok")->currentText(), QStringLiteral("hetente"));
    EXPECT_EQ(Control<QButtonGroup>("UzzemModItems")->checkedId(), 1);
    EXPECT_EQ(Control<QComboBox>("MeghajtokCB")->currentText(), firstDrive);
    EXPECT_FALSE(Control<QPushButton>("BitBtn4")->isEnabled());
    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("7"));
}

TEST_F(SettingsWindowTest, ClosingDropsUnsavedEditsAndGoesToTheTray) {
    TForm1& window = StartWeekly();
    Pick(Control<QComboBox>("CB_idopontok"), 3);
    Control<QCheckBox>("ElozoMentesCB")->click();
    EXPECT_TRUE(Core().Settings().HasUnsavedEdits());

    // BitBtn6 drops unsaved edits, collapses the form to 425 by 97 and hides it to the tray
    // without quitting.
    Control<QPushButton>("BitBtn6")->click();

    EXPECT_FALSE(Core().Settings().HasUnsavedEdits());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(Core().Quitting());
    EXPECT_EQ(window.size(), QSize(425, 97));
    EXPECT_EQ(Control<QComboBox>("CB_idopontok")->currentText(), QStringLiteral("hetente"));
    EXPECT_FALSE(Control<QCheckBox>("ElozoMentesCB")->isChecked());
    EXPECT_FALSE(Control<QPushButton>("BitBtn4")->isEnabled());
    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("7"));
}

TEST_F(SettingsWindowTest, CancelledFolderChoiceChangesNothing) {
    StartWeekly();
    // An empty chosenFolder is how the scripted chooser reports a cancel, so both the field and
    // the edited state stay as they were.
    chosenFolder.clear();
    Control<QPushButton>("BitBtn1")->click();
    EXPECT_EQ(Control<QLineEdit>("LetolthelyEB")->text(), exeFolder() + QStringLiteral("Archiv/"));
    EXPECT_FALSE(Control<QPushButton>("BitBtn4")->isEnabled());
}

TEST_F(SettingsWindowTest, PeriodTheListDoesNotOfferIsKeptOnSave) {
    WriteEstablishedSettings();
    // Period 5 matches no list item, and saving another edit must keep 5 instead of taking the
    // list's current item.
    WriteSetting(kKeyPeriodus, QStringLiteral("5"));
    Start();
    Control<QButtonGroup>("UzzemModItems")->button(1)->click();
    Control<QPushButton>("BitBtn4")->click();
    EXPECT_EQ(Setting(kKeyPeriodus), QStringLiteral("5"));
    EXPECT_EQ(Setting(kKeyUzemMod), QStringLiteral("2"));
}

TEST_F(SettingsWindowTest, ProxyPanelStoresAtOnceAndKeepsThePasswordProtected) {
    StartWeekly();
    // With no proxy server stored, the field shows kNo.
    EXPECT_EQ(Control<QLineEdit>("ProxyIP")->text(), kNo);
    const QByteArray before = ReadBytes(settingsPath());

    // The proxy check boxes write their keys into the proxy section at once, without enabling
    // save, so the file changes right away.
    Control<QCheckBox>("ProxyCB")->click();
    EXPECT_EQ(Setting(kKeyProxyKell, kSectionProxy), kYes);
    Control<QCheckBox>("ProxyAutoCB")->click();
    EXPECT_EQ(Setting(kKeyProxyAuto, kSectionProxy), kYes);
    EXPECT_FALSE(Control<QPushButton>("BitBtn4")->isEnabled());
    EXPECT_NE(ReadBytes(settingsPath()), before);

    Control<QLineEdit>("ProxyIP")->setText(QStringLiteral("proxy.helyi"));
    Control<QLineEdit>("ProxyPort")->setText(QStringLiteral("3128"));
    Control<QLineEdit>("ProxyNev")->setText(QStringLiteral("kovacs"));
    Control<QLineEdit>("ProxyJelszo")->setText(QStringLiteral("titkos jelszó"));
    // Button3 stores the four text fields in the proxy section.
    Control<QPushButton>("Button3")->click();

    EXPECT_EQ(Setting(kKeyProxyServer, kSectionProxy), QStringLiteral("proxy.helyi"));
    EXPECT_EQ(Setting(kKeyProxyPort, kSectionProxy), QStringLiteral("3128"));
    EXPECT_EQ(Setting(kKeyProxyUser, kSectionProxy), QStringLiteral("kovacs"));
    const QString stored = Setting(kKeyProxyPassword, kSectionProxy);
    // The password is kept only in protected form, neither in its key nor anywhere in the file,
    // and the machine-id file in the program folder opens it again.
    EXPECT_FALSE(stored.contains(QStringLiteral("titkos")));
    EXPECT_FALSE(ReadBytes(settingsPath()).contains("titkos"));
    EXPECT_EQ(UnprotectSecret(stored, exeFolder() + QStringLiteral("machine-id")),
              QStringLiteral("titkos jelszó"));

    Control<QLineEdit>("ProxyIP")->setText(QStringLiteral("elírás"));
    Control<QLineEdit>("ProxyJelszo")->clear();
    // Button1 drops the field edits and refills the fields from the file, with the password
    // unprotected again.
    Control<QPushButton>("Button1")->click();
    EXPECT_EQ(Control<QLineEdit>("ProxyIP")->text(), QStringLiteral("proxy.helyi"));
    EXPECT_EQ(Control<QLineEdit>("ProxyJelszo")->text(), QStringLiteral("titkos jelszó"));
}

TEST_F(SettingsWindowTest, ProxyCheckBoxesAreFilledWithoutWriting) {
    WriteEstablishedSettings();
    WriteSetting(kKeyProxyKell, kYes);
    // Only kYes checks a proxy box, so "Van" leaves ProxyAutoCB unchecked.
    WriteSetting(kKeyProxyAuto, QStringLiteral("Van"));
    const QByteArray before = ReadBytes(settingsPath());
    Start();
    EXPECT_TRUE(Control<QCheckBox>("ProxyCB")->isChecked());
    EXPECT_FALSE(Control<QCheckBox>("ProxyAutoCB")->isChecked());
    // Filling the boxes at start must not write back to the file.
    EXPECT_EQ(ReadBytes(settingsPath()), before);
}

} // namespace
} // namespace km::test
